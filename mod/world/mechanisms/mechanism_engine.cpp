// Engine access of the mechanism code (see mechanism_engine.hpp).
#include "mod/world/mechanisms/mechanism_engine.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <vector>

#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/world/policy/policy_reflection.hpp"
#include "modhost/unreal.hpp"

namespace VekMP::Mech {

using namespace RC::Unreal;
using Policy::is_live_instance;

namespace {

// The named property of the object's class chain, of class P, with ArrayDim 1 and `size` bytes
// (0: any) at a place inside the object.
template <typename P>
P* typed_property(UObject* object, std::u16string_view name, int32 size) {
    // The checks run from the object to the property to its place in memory, and a failure or an
    // exception gives null. Callers can therefore treat null as "not there or not of the expected
    // shape" and read the value without further tests.
    if (!is_live_object(object)) return nullptr;
    try {
        const std::u16string key(name);
        FProperty* property = object->GetPropertyByNameInChain(key.c_str());
        auto* typed = CastField<P>(property);
        // CastField gives null for a missing property as well as for one of another type, so this
        // test also covers a failed lookup and has to come before the uses of property.
        if (typed == nullptr || property->GetArrayDim() != 1 || property->GetOffset_Internal() < 0) return nullptr;
        if (size != 0 && property->GetSize() != size) return nullptr;
        // The larger of the two class sizes is the bound. A property at offset 96 with 8 bytes
        // passes for an extent of 104 and fails for 103.
        const int32 extent = std::max(object->GetClassPrivate()->GetPropertiesSize(), object->GetClassPrivate()->GetNativeSize());
        if (property->GetOffset_Internal() + property->GetSize() > extent) return nullptr;
        return typed;
    } catch (...) {
        return nullptr;
    }
}

// Does no checking itself: the property must belong to this object's class and its offset must
// already have been validated.
std::uint8_t* value_at(UObject* object, const FProperty* property) {
    return reinterpret_cast<std::uint8_t*>(object) + property->GetOffset_Internal();
}

// Validates an array of names rather than testing for emptiness: true means the element type is
// right and the length lies between 0 and limit. Whether it is empty is for the caller to decide
// from count, so 3 names with a limit of 64 give true and a count of 3.
bool name_array_empty_at(FArrayProperty* array, const std::uint8_t* value, int limit, int* count) {
    auto* inner = CastField<FNameProperty>(array->GetInner());
    if (inner == nullptr || inner->GetArrayDim() != 1 || inner->GetSize() != 8) return false;
    const auto* script = reinterpret_cast<const FScriptArray*>(value);
    if (script->Num() < 0 || script->Num() > limit) return false;
    if (count != nullptr) *count = script->Num();
    return true;
}

// ---- the validated call ----------------------------------------------------------------------

enum class Kind { boolean, integer, floating, object, name, byte };

// One expected parameter of an engine function. Name, kind and size must all match the reflected
// parameter, the offset too unless it is -1, and is_return must agree with the reflected return
// flag.
struct Param {
    std::u16string_view name;
    Kind kind;
    int32 size;
    int32 offset = -1;  // -1: anywhere
    bool is_return = false;
};

// A byte parameter may be reflected either as a plain byte or as an enum property, so both are
// accepted for Kind::byte.
bool kind_matches(FProperty* p, Kind kind) {
    switch (kind) {
    case Kind::boolean: return CastField<FBoolProperty>(p) != nullptr;
    case Kind::integer: return CastField<FIntProperty>(p) != nullptr;
    case Kind::floating: return CastField<FFloatProperty>(p) != nullptr;
    case Kind::object: return CastField<FObjectProperty>(p) != nullptr;
    case Kind::name: return CastField<FNameProperty>(p) != nullptr;
    case Kind::byte: return CastField<FByteProperty>(p) != nullptr || CastField<FEnumProperty>(p) != nullptr;
    }
    return false;
}

// Checks a reflected function against a written contract before its parameter block is built, so
// that a changed signature ends in a refusal instead of a call with a wrong memory layout. The
// order of use is: construct, test ready(), set the parameters, invoke(), then get() the return
// value. The block starts zeroed, so a parameter that is not set is passed as zero.
class ValidatedCall {
public:
    // min_block < size <= max_block; exact contracts pass the same value twice with min one less.
    ValidatedCall(UObject* target, std::u16string_view short_name, std::u16string_view lower_path, int32 min_block,
                  int32 max_block, std::initializer_list<Param> params) {
        // Each early return in the constructor leaves function_ null, which is what ready()
        // reports.
        if (!is_live_instance(target)) return;
        try {
            const std::u16string key(short_name);
            UFunction* function = target->GetFunctionByNameInChain(key.c_str());
            if (function == nullptr || !is_live_object(function)) return;
            // The lookup goes by short name through the class chain, so the full path is compared
            // too; a function of the same name declared in another class is refused.
            if (Policy::lowercase_object_path(function) != lower_path) return;
            const int32 size = function->GetParmsSize();
            // The lower bound is exclusive. Bounds of 15 and 16 accept a block of 16 bytes only,
            // while 0 and 96 accept 1 to 96.
            if (size <= min_block || size > max_block) return;
            std::size_t seen = 0;
            bool ok = true;
            function->ForEachProperty([&](FProperty* p) {
                // A function's property list can also hold local variables, which are not part of
                // the contract and must not be counted.
                if ((p->GetPropertyFlags() & CPF_Parm) == 0) return LoopAction::Continue;
                ++seen;
                const Param* spec = nullptr;
                for (const Param& candidate : params) {
                    if (p->GetName() == candidate.name) spec = &candidate;
                }
                // An unknown parameter, a different type or size, or a place outside the block
                // makes the whole contract fail, not just this parameter.
                if (spec == nullptr || !kind_matches(p, spec->kind) || p->GetSize() != spec->size || p->GetArrayDim() != 1 ||
                    p->GetOffset_Internal() < 0 || p->GetOffset_Internal() + p->GetSize() > size ||
                    (spec->offset >= 0 && p->GetOffset_Internal() != spec->offset)) {
                    ok = false;
                    return LoopAction::Break;
                }
                const bool ret = (p->GetPropertyFlags() & CPF_ReturnParm) != 0;
                const bool out_or_ref = (p->GetPropertyFlags() & (CPF_OutParm | CPF_ReferenceParm)) != 0;
                // Out and reference flags are tolerated on the return value, which the engine
                // itself marks as an out parameter. On an input they would mean a different
                // calling contract, so they are refused.
                if (ret != spec->is_return || (out_or_ref && !spec->is_return)) {
                    ok = false;
                    return LoopAction::Break;
                }
                found_.push_back(p);
                return LoopAction::Continue;
            });
            // Every parameter seen was one of the contract's, but some were not there.
            short_ = ok && seen < params.size();
            // Matching each parameter seen is not enough: the count must also equal the
            // contract's, or a function with fewer parameters would pass and a later set() would
            // look for one that does not exist.
            if (!ok || seen != params.size() || found_.size() != params.size()) return;
            target_ = target;
            function_ = function;
            block_.assign(static_cast<std::size_t>(size), 0);
        } catch (...) {
            // Allocating the block can throw after function_ was assigned. Clearing it keeps
            // ready() false, so a call without a block cannot be started.
            function_ = nullptr;
        }
    }
    bool ready() const { return function_ != nullptr; }
    // The function and its block passed, but it has fewer parameters than the contract.
    bool short_of_parameters() const { return short_; }
    // Gives null for a name outside the contract. The setters and get() use the result without a
    // test, so they may be called only after ready() returned true and only with names from the
    // contract.
    FProperty* param(std::u16string_view name) const {
        for (FProperty* p : found_) {
            if (p->GetName() == name) return p;
        }
        return nullptr;
    }
    // Goes through the property instead of copying a byte, because a reflected bool may occupy a
    // single bit of its byte.
    void set_bool(std::u16string_view name, bool value) {
        auto* p = CastField<FBoolProperty>(param(name));
        p->SetPropertyValue(block_.data() + p->GetOffset_Internal(), value);
    }
    template <typename T>
    void set(std::u16string_view name, T value) {
        // The number of bytes copied comes from T, not from the property, so T has to have the
        // size the contract gives. That is why callers name it explicitly, as in set<float> for a
        // 4-byte parameter.
        std::memcpy(block_.data() + param(name)->GetOffset_Internal(), &value, sizeof value);
    }
    template <typename T>
    T get(std::u16string_view name) const {
        // The return value lies in the same block as the inputs, so it has a meaning only after
        // invoke() has returned true; before that it reads as zero bytes.
        T value;
        std::memcpy(&value, block_.data() + param(name)->GetOffset_Internal(), sizeof value);
        return value;
    }
    // Without a validated function this returns false and nothing is called, since ready() is
    // tested first.
    bool invoke() { return ready() && try_process_event(target_, function_, block_.data()); }

private:
    UObject* target_ = nullptr;
    UFunction* function_ = nullptr;
    std::vector<FProperty*> found_;
    std::vector<std::uint8_t> block_;
    bool short_ = false;
};

// Looks the name up without adding it to the name table; an absent name comes back as None. Name
// lookup ignores case, so the text is compared again to require the exact spelling.
bool has_name_in_table(std::u16string_view text) {
    try {
        const FName name(text, FNAME_Find);
        return !name.IsNone() && name.ToString() == text;
    } catch (...) {
        return false;
    }
}

}  // namespace

// ---- readers ---------------------------------------------------------------------------------

std::optional<bool> read_bool_field(UObject* object, std::u16string_view name) {
    // Size 0 skips the size test, and the value is read through the property so that a bool stored
    // as one bit is masked correctly.
    auto* p = typed_property<FBoolProperty>(object, name, 0);
    if (p == nullptr) return std::nullopt;
    return p->GetPropertyValue(value_at(object, p));
}

std::optional<std::int32_t> read_int_field(UObject* object, std::u16string_view name) {
    auto* p = typed_property<FIntProperty>(object, name, 4);
    if (p == nullptr) return std::nullopt;
    std::int32_t value;
    std::memcpy(&value, value_at(object, p), 4);
    return value;
}

// Writes the raw four bytes in place, without calling a setter or a change notification. False
// means the field did not validate and nothing was written.
bool write_int_field(UObject* object, std::u16string_view name, std::int32_t value) {
    auto* p = typed_property<FIntProperty>(object, name, 4);
    if (p == nullptr) return false;
    std::memcpy(value_at(object, p), &value, 4);
    return true;
}

// The same kind of field can be reflected as an enum or as a plain byte, so the second type is
// tried when the first does not match. Both must be one byte wide.
std::optional<std::uint8_t> read_enum_byte_field(UObject* object, std::u16string_view name) {
    FProperty* p = typed_property<FEnumProperty>(object, name, 1);
    if (p == nullptr) p = typed_property<FByteProperty>(object, name, 1);
    if (p == nullptr) return std::nullopt;
    return *value_at(object, p);
}

std::optional<std::u16string> read_name_field(UObject* object, std::u16string_view name) {
    auto* p = typed_property<FNameProperty>(object, name, 8);
    if (p == nullptr) return std::nullopt;
    try {
        return reinterpret_cast<FName*>(value_at(object, p))->ToString();
    } catch (...) {
        return std::nullopt;
    }
}

// An unreadable field gives false, the same as a field with a name in it. Callers that require
// "None" therefore refuse an object whose layout does not match.
bool is_name_field_none(UObject* object, std::u16string_view name) {
    const auto text = read_name_field(object, name);
    return text && *text == u"None";
}

// The helper only validates the array, so the count is compared with 0 here. A missing or
// differently typed array is not reported as empty.
bool is_name_array_empty(UObject* object, std::u16string_view name) {
    auto* p = typed_property<FArrayProperty>(object, name, 16);
    int count = -1;
    return p != nullptr && name_array_empty_at(p, value_at(object, p), 1 << 20, &count) && count == 0;
}

// Returns the address of the tag's name inside the object itself, not a copy. Callers read it as
// an FName, and arm_door_interaction writes through it, so the pointer must not be kept beyond the
// object's lifetime.
void* read_gameplay_tag_name(UObject* object, std::u16string_view name) {
    if (!is_live_instance(object)) return nullptr;
    auto* p = typed_property<FStructProperty>(object, name, 0);
    if (p == nullptr || p->GetStruct() == nullptr) return nullptr;
    try {
        if (p->GetStruct()->GetName() != u"GameplayTag") return nullptr;
        FProperty* tag = p->GetStruct()->FindPropertyByNameInChain(FName(u"TagName", FNAME_Find));
        // The name must fit inside the struct: for a struct of 8 bytes only offset 0 passes, since
        // offset 4 would end at 12.
        if (CastField<FNameProperty>(tag) == nullptr || tag->GetArrayDim() != 1 || tag->GetSize() != 8 ||
            tag->GetOffset_Internal() < 0 || tag->GetOffset_Internal() + 8 > p->GetSize()) {
            return nullptr;
        }
        return value_at(object, p) + tag->GetOffset_Internal();
    } catch (...) {
        return nullptr;
    }
}

// Turns the item's default tag into a number: 0 for the open action, 1 for the close action and 2
// for everything else, including a tag that cannot be read. read_door_state_snapshot treats 2 as
// not ordinary.
int read_default_interaction(UObject* item) {
    auto* tag = static_cast<FName*>(read_gameplay_tag_name(item, u"m_DefaultInteraction"));
    if (tag == nullptr) return 2;
    try {
        const std::u16string text = tag->ToString();
        if (text == u"Action.Door") return 0;
        if (text == u"Action.Close.Door") return 1;
    } catch (...) {
    }
    return 2;
}

// True needs both proofs: the required item tag is None and the list of required classes is empty.
// If either cannot be read the answer is false, so an unknown layout counts as requiring
// something.
bool requires_no_item(UObject* item) {
    auto* tag = static_cast<FName*>(read_gameplay_tag_name(item, u"m_RequiredItemSpec"));
    if (tag == nullptr) return false;
    try {
        if (tag->ToString() != u"None") return false;
    } catch (...) {
        return false;
    }
    auto* p = typed_property<FArrayProperty>(item, u"m_RequiredIdObject", 16);
    if (p == nullptr) return false;
    auto* inner = CastField<FClassProperty>(p->GetInner());
    if (inner == nullptr || inner->GetArrayDim() != 1 || inner->GetSize() != 8) return false;
    return reinterpret_cast<const FScriptArray*>(value_at(item, p))->Num() == 0;
}

// The lock name, difficulty and key consumption only have to be readable; their values are not
// judged. Keys may be present, up to 64 of them, but the list of puzzle keys must be empty.
bool is_plain_lock(UObject* item) {
    if (!read_name_field(item, u"m_Lock") || !read_int_field(item, u"m_LockDifficulty") ||
        !read_bool_field(item, u"m_ConsumeKeys")) {
        return false;
    }
    auto* keys = typed_property<FArrayProperty>(item, u"m_Keys", 16);
    auto* puzzle = typed_property<FArrayProperty>(item, u"m_PuzzleKeys", 16);
    int key_count = -1, puzzle_count = -1;
    return keys != nullptr && puzzle != nullptr && name_array_empty_at(keys, value_at(item, keys), 64, &key_count) &&
           name_array_empty_at(puzzle, value_at(item, puzzle), 64, &puzzle_count) && puzzle_count == 0;
}

// Tests strict containment: an object is not inside itself, and a null container gives false. The
// walk stops after 16 outers, so a damaged or cyclic chain cannot keep it running.
bool is_inside_outer_chain(UObject* object, UObject* container) {
    if (!is_live_instance(object) || object == container || container == nullptr) return false;
    try {
        UObject* at = object->GetOuterPrivate();
        for (int step = 0; step < 16 && at != nullptr; ++step) {
            if (!is_live_object(at)) return false;
            if (at == container) return true;
            at = at->GetOuterPrivate();
        }
    } catch (...) {
    }
    return false;
}

// Null stands for a missing property, a wrong type, an empty reference and an object that is no
// longer live. Because a null object is accepted as input too, lookups can be chained and the
// result tested once at the end.
UObject* read_object_property(UObject* object, std::u16string_view name) {
    auto* p = typed_property<FObjectProperty>(object, name, 8);
    if (p == nullptr) return nullptr;
    UObject* value = *reinterpret_cast<UObject**>(value_at(object, p));
    return is_live_object(value) ? value : nullptr;
}

// The link is checked from both sides: the item must lie inside the actor, and the component's own
// reference must point to that same item. An item of another door fails even if its class is the
// same.
bool is_interact_item_of(UObject* item, UObject* actor, UObject* component) {
    if (!is_live_object(item) || !is_live_instance(actor) || !is_live_instance(component)) return false;
    if (!is_inside_outer_chain(item, actor)) return false;
    return read_object_property(component, u"m_InteractItem") == item && is_live_instance(item);
}

// Gives an empty string for a dead object or a failed lookup, which cannot equal the non-empty
// class paths it is compared with here.
std::u16string lower_class_path(UObject* object) {
    if (!is_live_object(object)) return {};
    try {
        return Policy::lowercase_object_path(reinterpret_cast<UObject*>(object->GetClassPrivate()));
    } catch (...) {
        return {};
    }
}

// Compares the object's own class first and then its parents, so a derived class matches as well.
// At most 16 classes are visited.
bool is_instance_of_path(UObject* object, std::u16string_view lower_class) {
    if (!is_live_instance(object)) return false;
    try {
        const UStruct* cls = object->GetClassPrivate();
        for (int depth = 0; depth < 16 && cls != nullptr; ++depth) {
            // A class that is not live ends the walk.
            if (!is_live_object(const_cast<UStruct*>(cls))) return false;
            if (Policy::lowercase_object_path(cls) == lower_class) return true;
            cls = cls->GetSuperStruct();
        }
    } catch (...) {
    }
    return false;
}

std::optional<MechanismLocation> read_root_relative_location(UObject* actor) {
    UObject* root = read_object_property(actor, u"RootComponent");
    if (!is_live_instance(root)) return std::nullopt;
    // A relative location equals the world location only while the root has no parent. For an
    // attached root the value would be relative to that parent, so none is returned.
    if (read_object_property(root, u"AttachParent") != nullptr) return std::nullopt;
    try {
        FProperty* p = root->GetPropertyByNameInChain(u"RelativeLocation");
        auto* vector = CastField<FStructProperty>(p);
        // The 24 bytes are three doubles of 8 bytes each. A vector of three floats would have 12
        // bytes and is refused rather than misread.
        if (vector == nullptr || p->GetOffset_Internal() < 0 || p->GetArrayDim() != 1 || p->GetSize() != 24 ||
            vector->GetStruct() == nullptr || vector->GetStruct()->GetName() != u"Vector")
            return std::nullopt;
        double v[3];
        std::memcpy(v, value_at(root, p), 24);
        if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2])) return std::nullopt;
        return MechanismLocation{v[0], v[1], v[2]};
    } catch (...) {
        return std::nullopt;
    }
}

// Gathers the door's state from four objects: use flags from the component, steps from the
// animation, the action from the item, and the door's setup from the extra data. The ordinary flag
// is the summary the current-step query relies on.
DoorStateSnapshot read_door_state_snapshot(UObject* component, UObject* item, UObject* extra, UObject* anim) {
    DoorStateSnapshot s;
    const auto can = read_bool_field(component, u"m_CanBeUsed");
    const auto busy = read_bool_field(component, u"m_IsBeingUsed");
    const auto uses = read_int_field(component, u"m_NumUses");
    const auto step = read_int_field(anim, u"m_State");
    const auto force = read_int_field(anim, u"m_ForceState");
    // These five values are required together. If one cannot be read a default snapshot is
    // returned, so a caller does not get a half-filled state.
    if (!can || !busy || !uses || !step || !force) return {};
    s.can_be_used = *can;
    s.busy = *busy;
    s.uses = *uses;
    s.step = *step;
    s.force_step = *force;
    s.action = read_default_interaction(item);
    // Both helpers are false for an unreadable value. A flag that is missing therefore counts
    // against the door whether it was expected to be on or off.
    const auto off = [](std::optional<bool> v) { return v && !*v; };
    const auto on = [](std::optional<bool> v) { return v && *v; };
    const auto steps = read_int_field(extra, u"m_NumSteps");
    const auto puzzle_triggers = read_int_field(extra, u"m_PuzzleTriggers");
    const auto door_type = read_enum_byte_field(extra, u"m_DoorType");
    // Each condition excludes a door whose use depends on more than its two steps, such as puzzle
    // triggers, linked triggers, pending events or a required object. Three steps instead of 2, or
    // a tag that is neither open nor close, is enough to make it false.
    s.ordinary = off(read_bool_field(component, u"m_ForceDisableInteraction")) &&
                 off(read_bool_field(component, u"m_ForceDisableUI")) && on(read_bool_field(extra, u"m_OpenMultiple")) &&
                 steps && *steps == 2 && puzzle_triggers && *puzzle_triggers == 0 &&
                 is_name_array_empty(extra, u"m_PuzzleOrder") && is_name_field_none(extra, u"m_ConnectedTrigger") &&
                 is_name_field_none(extra, u"m_SendTrigger") && is_name_field_none(extra, u"m_LoadOnlyIfGlobal") &&
                 is_plain_lock(item) && is_name_field_none(item, u"m_ActiveUntilEvent") &&
                 is_name_field_none(item, u"m_DisabledUntilEvent") && is_name_field_none(item, u"m_RequiredUniqueObject") &&
                 door_type && *door_type == 1 && s.action != 2;
    return s;
}

// Makes the next local interaction an open or a close by writing the item's default tag, then lets
// the component be used. Everything that can be checked is checked before the first write, so a
// failed check leaves the item and the component unchanged.
bool arm_door_interaction(UObject* item, UObject* component, UObject* actor, bool close) {
    if (!is_interact_item_of(item, actor, component)) return false;
    auto* tag = static_cast<FName*>(read_gameplay_tag_name(item, u"m_DefaultInteraction"));
    if (tag == nullptr) return false;
    const std::u16string_view wanted = close ? u"Action.Close.Door" : u"Action.Door";
    // A find-only lookup of an absent name yields None, and writing that would erase the item's
    // action. The presence test has to come before the tag is assigned.
    if (!has_name_in_table(wanted)) return false;
    auto* can = typed_property<FBoolProperty>(component, u"m_CanBeUsed", 0);
    if (can == nullptr) return false;
    try {
        *tag = FName(wanted, FNAME_Find);
        can->SetPropertyValue(value_at(component, can), true);
        return true;
    } catch (...) {
        return false;
    }
}

// Puts the animation's step fields to their closed values and arms the item for opening. The
// fields, the tag and the name table are tested first, because the integer writes below have no
// rollback.
bool arm_door_closed(UObject* anim, UObject* item, UObject* component, UObject* actor) {
    if (!is_interact_item_of(item, actor, component)) return false;
    if (!read_int_field(anim, u"m_State") || !read_int_field(anim, u"m_CurrentState") || !read_int_field(anim, u"m_ForceState")) {
        return false;
    }
    if (read_gameplay_tag_name(item, u"m_DefaultInteraction") == nullptr || !has_name_in_table(u"Action.Door") ||
        !read_bool_field(component, u"m_CanBeUsed")) {
        return false;
    }
    write_int_field(anim, u"m_State", 0);
    write_int_field(anim, u"m_CurrentState", -100);
    write_int_field(anim, u"m_ForceState", -1);
    // Passing false for close selects the open action, which is the one a closed door offers next.
    return arm_door_interaction(item, component, actor, false);
}

// ---- door clips ------------------------------------------------------------------------------

DoorClip resolve_door_clip(UObject* anim, UObject* loaded, std::int32_t target_step, std::int32_t knob_side, std::string& reason) {
    // Accepts an already loaded asset as the door's clip only if its path, class and length are as
    // expected; it does not load anything. The reason text is set on each way out, success
    // included, and an empty clip means refusal.
    const auto type = read_int_field(anim, u"m_Type");
    if (!is_live_instance(anim) || !type || *type != 0 || target_step < 0 || target_step > 1 || knob_side < 0 || knob_side > 2) {
        reason = "unsupported-type/target/direction";
        return {};
    }
    if (!is_live_object(loaded)) {
        reason = "loaded-asset-unavailable";
        return {};
    }
    // The expected name is built from the step and the knob side. Step 1 with side 2 gives
    // a_doorstandar_open_knobleft, and step 0 with side 0 or 1 gives
    // a_doorstandar_close_knobright.
    const std::u16string path = std::u16string(u"/game/animlibrary/humanoid/man/actions/door/a_doorstandar_") +
                                (target_step == 1 ? u"open" : u"close") + u"_knob" + (knob_side == 2 ? u"left" : u"right");
    // An object path repeats the asset name after a dot, so the part behind the last slash is
    // appended: ".../a_x" becomes ".../a_x.a_x".
    const std::u16string expected = path + u"." + path.substr(path.rfind(u'/') + 1);
    const std::u16string actual = Policy::lowercase_object_path(loaded);
    const bool sequence = is_instance_of_path(loaded, u"/script/engine.animsequence");
    if (!sequence || actual != expected) {
        reason = "asset-class/path-mismatch:" + Policy::to_utf8(actual);
        return {};
    }
    // The start value of -1 lies outside the accepted range, so a length property found neither as
    // float nor as double ends in the refusal below.
    double length = -1;
    if (auto* f = typed_property<FFloatProperty>(loaded, u"SequenceLength", 4)) {
        float value;
        std::memcpy(&value, value_at(loaded, f), 4);
        length = value;
    } else if (auto* d = typed_property<FDoubleProperty>(loaded, u"SequenceLength", 8)) {
        std::memcpy(&length, value_at(loaded, d), 8);
    }
    // The finite test is needed on its own because a NaN would pass both comparisons. The limits
    // themselves are accepted: 0.1 and 5.0 seconds are valid lengths.
    if (!std::isfinite(length) || length < 0.1 || length > 5.0) {
        reason = "sequence-length-schema/range";
        return {};
    }
    reason = "validated-registry-asset";
    return {loaded, static_cast<float>(length)};
}

// Plays the clip through the engine's dynamic montage call and returns the montage, which the
// position and stop functions below take as their argument. On null, reason tells whether the
// preparation failed or the call itself did.
UObject* play_door_clip_as_dynamic_montage(UObject* anim, const DoorClip& clip, float start_seconds, std::string& reason) {
    reason = "function-path/parms/phase";
    // The start must lie strictly before the end: for a clip of 1.2 seconds, 1.19 is accepted and
    // 1.2 is refused.
    if (clip.clip == nullptr || !std::isfinite(start_seconds) || start_seconds < 0 || start_seconds >= clip.length) return nullptr;
    ValidatedCall call(anim, u"PlaySlotAnimationAsDynamicMontage", u"/script/engine.animinstance:playslotanimationasdynamicmontage",
                       0, 96,
                       {{u"Asset", Kind::object, 8}, {u"SlotNodeName", Kind::name, 8}, {u"BlendInTime", Kind::floating, 4},
                        {u"BlendOutTime", Kind::floating, 4}, {u"InPlayRate", Kind::floating, 4}, {u"LoopCount", Kind::integer, 4},
                        {u"BlendOutTriggerTime", Kind::floating, 4}, {u"InTimeToStartMontageAt", Kind::floating, 4},
                        {u"ReturnValue", Kind::object, 8, -1, true}});
    if (!call.ready()) {
        // Separates a function that merely has fewer parameters than the contract from other
        // mismatches, which keep the general reason set at the top.
        if (call.short_of_parameters()) reason = "arity/missing-parameter";
        return nullptr;
    }
    call.set<UObject*>(u"Asset", clip.clip);
    try {
        call.set<FName>(u"SlotNodeName", FName(u"DefaultSlot"));
    } catch (...) {
        return nullptr;
    }
    call.set<float>(u"BlendInTime", 0.0f);
    call.set<float>(u"BlendOutTime", 0.08f);
    call.set<float>(u"InPlayRate", 1.0f);
    call.set<std::int32_t>(u"LoopCount", 1);
    // A negative trigger time lets the engine derive the start of the blend-out from its duration.
    // With 0.08 seconds at rate 1, a clip of one second begins to fade at about 0.92.
    call.set<float>(u"BlendOutTriggerTime", -1.0f);
    call.set<float>(u"InTimeToStartMontageAt", start_seconds);
    // Changed just before the call, so a failure from here on is reported as one of the call and
    // no longer as one of the contract.
    reason = "native-call/null-result";
    if (!call.invoke()) return nullptr;
    UObject* montage = call.get<UObject*>(u"ReturnValue");
    return is_live_object(montage) ? montage : nullptr;
}

// Nullopt covers a dead montage, a contract mismatch, a failed call and a position that is
// negative or not finite. A returned value is thus a finite number of seconds from 0 upwards.
std::optional<float> read_montage_position(UObject* anim, UObject* montage) {
    if (!is_live_object(montage)) return std::nullopt;
    ValidatedCall call(anim, u"Montage_GetPosition", u"/script/engine.animinstance:montage_getposition", 0, 24,
                       {{u"Montage", Kind::object, 8}, {u"ReturnValue", Kind::floating, 4, -1, true}});
    if (!call.ready()) return std::nullopt;
    call.set<UObject*>(u"Montage", montage);
    if (!call.invoke()) return std::nullopt;
    const float position = call.get<float>(u"ReturnValue");
    if (!std::isfinite(position) || position < 0) return std::nullopt;
    return position;
}

bool stop_door_montage(UObject* anim, UObject* montage) {
    // The engine takes a null montage here as a request to stop all active montages, so a missing
    // one must be refused before the call.
    if (!is_live_object(montage)) return false;
    ValidatedCall call(anim, u"Montage_Stop", u"/script/engine.animinstance:montage_stop", 0, 24,
                       {{u"InBlendOutTime", Kind::floating, 4}, {u"Montage", Kind::object, 8}});
    if (!call.ready()) return false;
    call.set<float>(u"InBlendOutTime", 0.05f);
    call.set<UObject*>(u"Montage", montage);
    return call.invoke();
}

// ---- animation graph and pose ----------------------------------------------------------------

namespace {

// Walks a struct type and its parents, the type itself included, for at most 16 steps. Unlike
// is_instance_of_path it starts from a type and not from an object.
bool struct_derives_from(const UStruct* s, std::u16string_view lower_path) {
    for (int depth = 0; depth < 16 && s != nullptr; ++depth) {
        if (!is_live_object(const_cast<UStruct*>(s))) return false;
        if (Policy::lowercase_object_path(s) == lower_path) return true;
        s = s->GetSuperStruct();
    }
    return false;
}

// An array property of structs of the given path whose element covers the struct.
const FScriptArray* struct_array(const FProperty* property, const std::uint8_t* base, std::u16string_view lower_path,
                                 const UScriptStruct** element) {
    auto* array = CastField<FArrayProperty>(const_cast<FProperty*>(property));
    if (array == nullptr || array->GetSize() != 16) return nullptr;
    auto* inner = CastField<FStructProperty>(array->GetInner());
    if (inner == nullptr || inner->GetStruct() == nullptr) return nullptr;
    if (Policy::lowercase_object_path(inner->GetStruct()) != lower_path) return nullptr;
    // An element smaller than its struct would let a field offset reach into the next element or
    // past the data, so such an array is refused.
    if (inner->GetElementSize() < inner->GetStruct()->GetPropertiesSize()) return nullptr;
    *element = inner->GetStruct();
    return reinterpret_cast<const FScriptArray*>(base + property->GetOffset_Internal());
}

}  // namespace

// Checks that the animation has exactly one state machine, named Movement, with an idle state for
// each door step, and returns that machine's position counted from the last animation node. The
// result is -1 when a condition is not met, so callers must test for a negative value before using
// it as an index.
std::int32_t find_door_motion_graph(UObject* anim, std::int32_t step_count) {
    if (!is_live_instance(anim) || step_count < 1 || step_count > 32) return -1;
    try {
        UClass* cls = anim->GetClassPrivate();
        const int32 extent = std::max(cls->GetPropertiesSize(), cls->GetNativeSize());
        int walked = 0, nodes = 0, machine_position = -1;
        bool failed = false;
        // The walk goes from the most derived class to its parents and counts animation nodes in
        // that order. The returned position depends on this order.
        for (const UStruct* s = cls; s != nullptr && !failed; s = s->GetSuperStruct()) {
            for (FProperty* p : s->GetOwnProperties()) {
                if (++walked > 1024) break;
                auto* sp = CastField<FStructProperty>(p);
                if (sp == nullptr || sp->GetStruct() == nullptr || !struct_derives_from(sp->GetStruct(), u"/script/engine.animnode_base")) continue;
                // The node is counted as part of this condition, after its range was found valid.
                // machine_position below therefore subtracts one to get a position starting at 0.
                if (p->GetOffset_Internal() < 0 || p->GetOffset_Internal() + p->GetSize() > extent || ++nodes > 256) {
                    failed = true;
                    break;
                }
                if (!struct_derives_from(sp->GetStruct(), u"/script/engine.animnode_statemachine")) continue;
                // A second state machine makes the choice ambiguous, so the search fails instead
                // of keeping the first.
                if (machine_position >= 0) {
                    failed = true;
                    break;
                }
                FProperty* index = sp->GetStruct()->FindPropertyByNameInChain(FName(u"StateMachineIndexInClass", FNAME_Find));
                std::int32_t value = -1;
                if (CastField<FIntProperty>(index) == nullptr || index->GetSize() != 4 || index->GetOffset_Internal() < 0 ||
                    index->GetOffset_Internal() + 4 > p->GetSize()) {
                    failed = true;
                    break;
                }
                std::memcpy(&value, value_at(anim, p) + index->GetOffset_Internal(), 4);
                // The class must hold a single baked machine, checked below, and its index can
                // only be 0. Another value would mean that node and baked data do not belong
                // together.
                if (value != 0) {
                    failed = true;
                    break;
                }
                machine_position = nodes - 1;
            }
        }
        if (failed || machine_position < 0) return -1;
        // The baked machines are a property of the class object, described by the class's class.
        auto* class_object = reinterpret_cast<UObject*>(cls);
        FProperty* baked = class_object->GetPropertyByNameInChain(u"BakedStateMachines");
        if (baked == nullptr) return -1;
        const UScriptStruct* machine_struct = nullptr;
        const FScriptArray* machines = struct_array(baked, reinterpret_cast<const std::uint8_t*>(class_object),
                                                    u"/script/engine.bakedanimationstatemachine", &machine_struct);
        // With exactly one element, the data pointer is the machine itself and no stride is
        // needed.
        if (machines == nullptr || machines->Num() != 1) return -1;
        const auto* machine = static_cast<const std::uint8_t*>(machines->GetData());
        auto* machine_name = CastField<FNameProperty>(machine_struct->FindPropertyByNameInChain(FName(u"MachineName", FNAME_Find)));
        if (machine_name == nullptr || machine_name->GetSize() != 8 ||
            reinterpret_cast<const FName*>(machine + machine_name->GetOffset_Internal())->ToString() != u"Movement") {
            return -1;
        }
        FProperty* states_property = machine_struct->FindPropertyByNameInChain(FName(u"States", FNAME_Find));
        const UScriptStruct* state_struct = nullptr;
        const FScriptArray* states =
            states_property == nullptr ? nullptr : struct_array(states_property, machine, u"/script/engine.bakedanimationstate", &state_struct);
        if (states == nullptr || states->Num() < step_count || states->Num() > 128) return -1;
        auto* state_name = CastField<FNameProperty>(state_struct->FindPropertyByNameInChain(FName(u"StateName", FNAME_Find)));
        if (state_name == nullptr || state_name->GetSize() != 8) return -1;
        // The distance between states comes from the array's element type, which may be larger
        // than the struct's own property size.
        const int32 stride = CastField<FArrayProperty>(states_property)->GetInner()->GetElementSize();
        std::uint32_t bits = 0;
        // Each step found sets its own bit, so the order of the states, additional states and
        // repeated names do not matter. For two steps, Idle_0 sets bit 0 and Idle_1 sets bit 1.
        for (int32 i = 0; i < states->Num(); ++i) {
            const auto* name = reinterpret_cast<const FName*>(static_cast<const std::uint8_t*>(states->GetData()) + i * stride +
                                                              state_name->GetOffset_Internal());
            const std::u16string text = name->ToString();
            for (std::int32_t k = 0; k < step_count; ++k) {
                std::u16string expected = u"Idle_";
                for (char c : std::to_string(k)) expected.push_back(static_cast<char16_t>(c));
                if (text == expected) bits |= 1u << k;
            }
        }
        // Shifting a 32-bit value by 32 is undefined, so a count of 32 has its own case. For 2
        // steps the mask is (1 << 2) - 1 = 3, and a door with only Idle_0 has the bits 1 and
        // fails.
        const std::uint32_t all = step_count == 32 ? 0xFFFFFFFFu : ((1u << step_count) - 1);
        if (bits != all) return -1;
        // Converts the position from the front into one from the back: with 5 nodes and the
        // machine second, at position 1, the result is 5 - 1 - 1 = 3.
        return nodes - machine_position - 1;
    } catch (...) {
        return -1;
    }
}

std::optional<std::u16string> read_current_state_name(UObject* anim, std::int32_t machine_index) {
    if (machine_index < 0 || machine_index > 255) return std::nullopt;
    ValidatedCall call(anim, u"GetCurrentStateName", u"/script/engine.animinstance:getcurrentstatename", 0, 32,
                       {{u"MachineIndex", Kind::integer, 4, 0}, {u"ReturnValue", Kind::name, 8, -1, true}});
    // The index occupies bytes 0 to 3, so a return value starting earlier would overlap it.
    if (!call.ready() || call.param(u"ReturnValue")->GetOffset_Internal() < 4) return std::nullopt;
    call.set<std::int32_t>(u"MachineIndex", machine_index);
    if (!call.invoke()) return std::nullopt;
    try {
        return call.get<FName>(u"ReturnValue").ToString();
    } catch (...) {
        return std::nullopt;
    }
}

// The component is optional: null skips the change to m_CanBeUsed. The block must be exactly two
// bytes, the mode at 0 and the flag at 1.
bool reset_animation_mode(UObject* mesh, UObject* component) {
    ValidatedCall call(mesh, u"SetAnimationMode", u"/script/engine.skeletalmeshcomponent:setanimationmode", 1, 2,
                       {{u"InAnimationMode", Kind::byte, 1, 0}, {u"bForceInitAnimScriptInstance", Kind::boolean, 1, 1}});
    if (!call.ready()) return false;
    // Use is switched off before the engine call and after the contract has passed. If the field
    // cannot be found the mode is not reset at all; if the call itself fails, the field stays
    // false.
    if (component != nullptr) {
        auto* can = typed_property<FBoolProperty>(component, u"m_CanBeUsed", 0);
        if (can == nullptr) return false;
        can->SetPropertyValue(value_at(component, can), false);
    }
    call.set<std::uint8_t>(u"InAnimationMode", 0);
    // Asks the engine to initialise the animation instance again even if the mesh already has this
    // mode.
    call.set_bool(u"bForceInitAnimScriptInstance", true);
    return call.invoke();
}

// For callers that must have the component's use switched off: a null component is an error here,
// while reset_animation_mode would accept it.
bool reset_animation_mode_with_component(UObject* mesh, UObject* component) {
    if (!is_live_instance(component)) return false;
    return reset_animation_mode(mesh, component);
}

// ---- collision and tick ----------------------------------------------------------------------

RC::Unreal::UFunction* find_door_collision_function(UObject* target, DoorCollision kind) {
    // The validated call serves only as a test here; it is not invoked. The result is the function
    // set_door_collision would call for the same kind, or null if that one would be refused.
    if (kind == DoorCollision::player) {
        // The bool sits at 0 and the object pointer at 8 because of pointer alignment, which makes
        // the block exactly 16 bytes. The same contract stands in set_door_collision, and the two
        // must be changed together.
        ValidatedCall call(target, u"SetPLayerCollision", u"/script/vek.doorinteractivecomponent:setplayercollision", 15, 16,
                           {{u"Enable", Kind::boolean, 1, 0}, {u"moveIgnoreActor", Kind::object, 8, 8}});
        return call.ready() ? target->GetFunctionByNameInChain(u"SetPLayerCollision") : nullptr;
    }
    if (!is_instance_of_path(target, u"/script/vek.dooraniminstance")) return nullptr;
    ValidatedCall call(target, u"SetNavMeshCollision", u"/script/vek.dooraniminstance:setnavmeshcollision", 0, 1,
                       {{u"newCollision", Kind::boolean, 1, 0}});
    return call.ready() ? target->GetFunctionByNameInChain(u"SetNavMeshCollision") : nullptr;
}

bool set_door_collision(UObject* target, DoorCollision kind, bool enable, UObject* ignore_actor) {
    // The actor must be live for both kinds, although only the player kind passes it on to the
    // engine.
    if (!is_live_instance(ignore_actor)) return false;
    if (kind == DoorCollision::player) {
        ValidatedCall call(target, u"SetPLayerCollision", u"/script/vek.doorinteractivecomponent:setplayercollision", 15, 16,
                           {{u"Enable", Kind::boolean, 1, 0}, {u"moveIgnoreActor", Kind::object, 8, 8}});
        if (!call.ready()) return false;
        call.set_bool(u"Enable", enable);
        call.set<UObject*>(u"moveIgnoreActor", ignore_actor);
        return call.invoke();
    }
    if (!is_instance_of_path(target, u"/script/vek.dooraniminstance")) return false;
    ValidatedCall call(target, u"SetNavMeshCollision", u"/script/vek.dooraniminstance:setnavmeshcollision", 0, 1,
                       {{u"newCollision", Kind::boolean, 1, 0}});
    if (!call.ready()) return false;
    call.set_bool(u"newCollision", enable);
    return call.invoke();
}

bool stop_ignoring_actor_when_moving(UObject* component, UObject* actor) {
    if (!is_live_instance(actor)) return false;
    // The pointer fills bytes 0 to 7 and the bool sits at 8, so the smallest valid block has 9
    // bytes; up to 16 are accepted to allow for trailing padding.
    ValidatedCall call(component, u"IgnoreActorWhenMoving", u"/script/engine.primitivecomponent:ignoreactorwhenmoving", 8, 16,
                       {{u"Actor", Kind::object, 8, 0}, {u"bShouldIgnore", Kind::boolean, 1, 8}});
    if (!call.ready()) return false;
    call.set<UObject*>(u"Actor", actor);
    call.set_bool(u"bShouldIgnore", false);
    return call.invoke();
}

// Returns whether the call was made, not the earlier tick state, so a caller that wants to restore
// it must remember it separately.
bool set_mesh_component_tick_enabled(UObject* component, bool enabled) {
    ValidatedCall call(component, u"SetComponentTickEnabled", u"/script/engine.actorcomponent:setcomponenttickenabled", 0, 1,
                       {{u"bEnabled", Kind::boolean, 1, 0}});
    if (!call.ready()) return false;
    call.set_bool(u"bEnabled", enabled);
    return call.invoke();
}

bool reset_component_tick_interval(UObject* component) {
    ValidatedCall call(component, u"SetComponentTickIntervalAndCooldown",
                       u"/script/engine.actorcomponent:setcomponenttickintervalandcooldown", 3, 4,
                       {{u"TickInterval", Kind::floating, 4, 0}});
    if (!call.ready()) return false;
    // An interval of 0 makes the component tick every frame.
    call.set<float>(u"TickInterval", 0.0f);
    return call.invoke();
}

// Returns the address of the live interval inside the component, so a write through it changes the
// component directly. Null also stands for a value that is not finite or not within 0 to 60, which
// keeps implausible data from being saved or overwritten.
float* find_component_tick_interval(UObject* component) {
    if (!is_live_instance(component)) return nullptr;
    auto* tick = typed_property<FStructProperty>(component, u"PrimaryComponentTick", 0);
    if (tick == nullptr || tick->GetStruct() == nullptr) return nullptr;
    try {
        if (tick->GetStruct()->GetName() != u"ActorComponentTickFunction") return nullptr;
        FProperty* interval = tick->GetStruct()->FindPropertyByNameInChain(FName(u"TickInterval", FNAME_Find));
        if (CastField<FFloatProperty>(interval) == nullptr || interval->GetSize() != 4 || interval->GetOffset_Internal() < 0 ||
            interval->GetOffset_Internal() + 4 > tick->GetSize()) {
            return nullptr;
        }
        auto* value = reinterpret_cast<float*>(value_at(component, tick) + interval->GetOffset_Internal());
        return std::isfinite(*value) && *value >= 0.0f && *value <= 60.0f ? value : nullptr;
    } catch (...) {
        return nullptr;
    }
}

namespace {
// The reflected properties that override_mesh_anim_tick reads and writes. They describe places
// within the mesh and hold no values themselves.
struct MeshFields {
    FBoolProperty* pause = nullptr;
    FBoolProperty* no_skeleton = nullptr;
    FBoolProperty* uro = nullptr;
    FFloatProperty* rate = nullptr;
    FProperty* visibility = nullptr;
};

// All five fields must be found or the result is false, so the override is not applied to a mesh
// with only some of them. On false, f may be partly filled and must not be used.
bool mesh_fields(UObject* mesh, MeshFields& f) {
    if (!is_instance_of_path(mesh, u"/script/engine.skeletalmeshcomponent")) return false;
    f.pause = typed_property<FBoolProperty>(mesh, u"bPauseAnims", 1);
    f.no_skeleton = typed_property<FBoolProperty>(mesh, u"bNoSkeletonUpdate", 1);
    f.uro = typed_property<FBoolProperty>(mesh, u"bEnableUpdateRateOptimizations", 1);
    f.rate = typed_property<FFloatProperty>(mesh, u"GlobalAnimRateScale", 4);
    f.visibility = typed_property<FByteProperty>(mesh, u"VisibilityBasedAnimTickOption", 1);
    if (f.visibility == nullptr) f.visibility = typed_property<FEnumProperty>(mesh, u"VisibilityBasedAnimTickOption", 1);
    return f.pause != nullptr && f.no_skeleton != nullptr && f.uro != nullptr && f.rate != nullptr && f.visibility != nullptr;
}
}  // namespace

// The first apply stores the mesh's settings in saved and forces steady animation updates; restore
// puts them back and empties saved. The same saved object must accompany the same mesh from apply
// to restore, since it does not record which mesh it belongs to.
bool override_mesh_anim_tick(UObject* mesh, MeshTickOverride& saved, MeshTickMode mode) {
    MeshFields f;
    if (!mesh_fields(mesh, f)) return false;
    float rate;
    std::memcpy(&rate, value_at(mesh, f.rate), 4);
    std::uint8_t& visibility = *value_at(mesh, f.visibility);
    // Both values are tested before anything is saved or written, so a refusal changes neither the
    // mesh nor saved.
    if (!std::isfinite(rate) || visibility > 4) return false;
    const auto get = [&](FBoolProperty* p) { return p->GetPropertyValue(value_at(mesh, p)); };
    const auto set = [&](FBoolProperty* p, bool v) { p->SetPropertyValue(value_at(mesh, p), v); };
    // Settings are taken only while nothing is saved. A repeated apply writes the forced values
    // again but keeps the first originals, which would otherwise be replaced by the forced ones.
    if (!saved.saved) {
        // Restoring without an earlier apply has nothing to put back and counts as success.
        if (mode == MeshTickMode::restore) return true;
        saved = {};
        saved.saved = true;
        saved.pause_anims = get(f.pause);
        saved.no_skeleton_update = get(f.no_skeleton);
        saved.update_rate_optimisations = get(f.uro);
        saved.visibility_tick_option = visibility;
        saved.rate_scale = rate;
        if (float* interval = find_component_tick_interval(mesh)) {
            saved.tick_interval = *interval;
            saved.interval_saved = true;
        }
    }
    if (mode == MeshTickMode::apply) {
        set(f.pause, false);
        set(f.no_skeleton, false);
        set(f.uro, false);
        const float one = 1.0f;
        std::memcpy(value_at(mesh, f.rate), &one, 4);
        visibility = 0;
        return true;
    }
    set(f.pause, get(f.pause) || saved.pause_anims);
    set(f.no_skeleton, get(f.no_skeleton) || saved.no_skeleton_update);
    set(f.uro, get(f.uro) || saved.update_rate_optimisations);
    // The old rate returns only if the forced 1.0 is still there. If the saved rate was 0.5 and
    // the game has since set 2.0, the 2.0 stays. The flags above follow a similar rule: one that
    // was switched on in the meantime remains on.
    if (rate == 1.0f) std::memcpy(value_at(mesh, f.rate), &saved.rate_scale, 4);
    // A value other than the forced 0 was set by someone else since then and is kept.
    if (visibility == 0) visibility = saved.visibility_tick_option;
    // Applying saves the interval but does not change it, nor does this function set
    // interval_changed. Code that zeroes the interval has to set that flag, or the old interval is
    // not written back; an interval that is no longer 0 is kept.
    if (saved.interval_saved && saved.interval_changed) {
        if (float* interval = find_component_tick_interval(mesh); interval != nullptr && *interval == 0.0f) {
            *interval = saved.tick_interval;
        }
    }
    // Emptying saved lets the next apply take fresh originals instead of reusing these.
    saved = {};
    return true;
}

// Builds a log text of the settings the override touches, without changing them. A field that
// cannot be read appears as "missing", so it is not mistaken for 0.
std::string describe_mesh_tick_options(UObject* mesh) {
    // The buffer is shared by the number conversions, which works because each result is copied
    // into a string at once. The largest float printed with %f needs 39 digits, a point and 6
    // decimals, which fits into 64 characters.
    char buffer[64];
    const auto number = [&](std::optional<double> v) {
        if (!v) return std::string("missing");
        std::snprintf(buffer, sizeof buffer, "%f", *v);
        return std::string(buffer);
    };
    const auto flag = [&](std::u16string_view name) {
        const auto v = read_bool_field(mesh, name);
        return v ? std::string(*v ? "1" : "0") : std::string("missing");
    };
    const float* interval = find_component_tick_interval(mesh);
    std::optional<double> rate;
    if (auto* p = typed_property<FFloatProperty>(mesh, u"GlobalAnimRateScale", 4)) {
        float value;
        std::memcpy(&value, value_at(mesh, p), 4);
        rate = value;
    }
    const auto visibility = read_enum_byte_field(mesh, u"VisibilityBasedAnimTickOption");
    return " interval=" + number(interval ? std::optional<double>(*interval) : std::nullopt) + " pause=" + flag(u"bPauseAnims") +
           " noSkeleton=" + flag(u"bNoSkeletonUpdate") + " uro=" + flag(u"bEnableUpdateRateOptimizations") +
           " rate=" + number(rate) + " visibility=" + (visibility ? std::to_string(*visibility) : std::string("missing"));
}

}  // namespace VekMP::Mech
