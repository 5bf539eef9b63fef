// Levers and winches: interactive object actors whose state the game keeps in its interactive
// subsystem's save data (a map from each object's persistent id to its generic data, whose integer
// map holds the trigger state under "SaveData.Interactive.Trigger.State"), written by the game when
// the player uses one and through the subsystem's SetDataInt. A lever or winch may drive a door:
// using it moves the door to the lever's new state.
#include "sim/content/lever_content.hpp"

#include <cstring>

#include "modhost/script_set.hpp"
#include "sim/content/door_content.hpp"

namespace VekSim {

namespace {

// Keeps the saved on/off state of levers and winches, and the short time during which one is busy.
// build_lever gives an actor its component, id and first state; use_lever then marks it in use,
// flips the saved state and sends the new state to the door, while lever_tick counts the use down
// and frees the lever. State is not stored on the lever itself but looked up by its persistent id
// in the subsystem of its world. Registration has to run before a lever is built.
constexpr float kLeverUseSeconds = 3.0f;  // a pull or a turn
constexpr const char16_t* kTriggerStateTag = u"SaveData.Interactive.Trigger.State";
// Goes into the D part of the next lever's id and is then raised, so levers built one after
// another get different map keys.
int32 g_next_persistent_id = 1;

// The integer map of an object's generic data in the subsystem; added when `add`.
uint8* int_data_of(UObject* subsystem, UObject* actor, bool add) {
    // The persistent id is the map key, so an object without that property can have no saved data
    // and yields null.
    if (subsystem == nullptr || actor == nullptr || actor->GetPropertyByNameInChain(u"m_PersistentId") == nullptr) return nullptr;
    auto* outer = CastField<FMapProperty>(subsystem->GetPropertyByNameInChain(u"m_GenericData"));
    FScriptMapHelper map(outer, E::fields(subsystem).value_ptr(u"m_GenericData"));
    const void* key = E::fields(actor).value_ptr(u"m_PersistentId");
    // The result points into the map's own storage. Adding another object may move it, so use it
    // at once and do not keep it.
    return add ? map.FindOrAdd(key) : map.FindValueFromKey(key);
}

// Takes one GenericData value, as int_data_of returns it, and wraps the m_IntData map found at
// that member's offset. A null pointer must be ruled out before the call.
FScriptMapHelper int_map(uint8* data) {
    const UScriptStruct* generic = find_struct(u"/Script/Vek.GenericData");
    auto* inner = CastField<FMapProperty>(generic->FindPropertyByNameInChain(FName(u"m_IntData", FNAME_Find)));
    return FScriptMapHelper(inner, data + inner->GetOffset_Internal());
}

void save_trigger_state(UObject* subsystem, UObject* actor, FName tag, int32 value) {
    uint8* data = int_data_of(subsystem, actor, true);
    if (data == nullptr) return;
    // The map compares keys as tag structs, while the code holds a bare name. The name is copied
    // into a zeroed 8-byte buffer, so bytes it does not fill are defined.
    uint8 key[8] = {};
    std::memcpy(key, &tag, sizeof tag);
    int32* slot = reinterpret_cast<int32*>(int_map(data).FindOrAdd(key));
    *slot = value;
}

// Climbs from the object itself through its outers to the first one whose class is named World;
// null when the chain ends without one.
UObject* world_of(UObject* object) {
    for (UObject* o = object; o != nullptr; o = o->GetOuterPrivate()) {
        if (o->GetClassPrivate()->GetName() == u"World") return o;
    }
    return nullptr;
}

void lever_tick(UObject* lever, float delta) {
    UObject* interactive = E::fields(lever).get<UObject*>(u"m_InteractiveComponent");
    if (interactive == nullptr) return;
    auto use = E::fields(interactive);
    if (!use.get_bool(u"m_IsBeingUsed")) return;
    // With 3 seconds to go and ticks of 0.5, the sixth tick brings the rest to 0 and falls through
    // to the release below.
    const float left = use.get<float>(u"SimUseLeft") - delta;
    use.set<float>(u"SimUseLeft", left);
    if (left > 0) return;
    use.set_bool(u"m_IsBeingUsed", false);
    use.set<int32>(u"m_NumUses", 0);
}

}  // namespace

void register_lever_content() {
    UClass* object = UObject::StaticClass();
    UScriptStruct* guid = find_struct(u"/Script/CoreUObject.Guid");
    UScriptStruct* tag = find_struct(u"/Script/GameplayTags.GameplayTag");
    (void)FName(kTriggerStateTag, FNAME_Add);  // a name the game has made by the time levers exist
    // Built before the subsystem class, whose m_GenericData map uses this struct as its value
    // type.
    UScriptStruct* generic = E::StructBuilder(u"/Script/Vek.GenericData")
                                 .add(E::Prop::Map(u"m_IntData", E::Prop::Struct(u"", tag), E::Prop::Int(u"")))
                                 .finish();
    UClass* subsystem = E::ClassBuilder(u"/Script/Vek.InteractiveSubsystem", object)
                            .add(E::Prop::Map(u"m_GenericData", E::Prop::Struct(u"", guid), E::Prop::Struct(u"", generic)))
                            .finish();
    UFunction* set_data = E::FunctionBuilder(subsystem, u"SetDataInt")
                              .param(E::Prop::Object(u"guidActorToCheck", nullptr))
                              .param(E::Prop::Struct(u"DataName", tag))
                              .param(E::Prop::Int(u"InData"))
                              .body([](UObject* self, E::Parms& p) {
                                  save_trigger_state(self, p.get<UObject*>(u"guidActorToCheck"), p.get<FName>(u"DataName"),
                                                     p.get<int32>(u"InData"));
                              })
                              .finish();
    // An 8-byte pointer, an 8-byte tag and a 4-byte integer make 20 bytes; aligning the block to 8
    // would round it up to 24.
    set_data->SetParmsSize(20);  // the game's block has no tail padding

    UClass* interactive_actor = find_class(u"/Script/Vek.InteractiveObjectActor");
    for (const char16_t* path : {u"/Game/InteractiveObjects/Interactive_Lever_OrcLever.Interactive_Lever_OrcLever_C",
                                 u"/Game/InteractiveObjects/Interactive_Winch.Interactive_Winch_C"}) {
        E::ClassBuilder(path, interactive_actor)
            .add(E::Prop::Struct(u"m_PersistentId", guid))
            .add(E::Prop::Object(u"SimDrives", nullptr), CPF_None)
            .tick(lever_tick)
            .finish();
    }
}

UObject* interactive_subsystem(UObject* world) {
    std::vector<UObject*> found;
    UObjectGlobals::FindAllOf(u"InteractiveSubsystem", found);
    for (UObject* s : found) {
        // Matching on the outer keeps worlds apart: a subsystem left from another world is passed
        // over and a new one is made below.
        if (s != nullptr && !s->IsGarbage() && s->GetOuterPrivate() == world) return s;
    }
    if (world == nullptr) return nullptr;
    UObject* made = NewObject(world, find_class(u"/Script/Vek.InteractiveSubsystem"), FName(u"InteractiveSubsystem"));
    // Being in the root set keeps the subsystem, and with it the saved states, from being garbage
    // collected.
    made->GetObjectItem()->SetRootSet();
    return made;
}

// SimDrives is declared by the two classes registered above, so its presence marks a lever even
// when it drives no door and the value is null.
bool is_lever(UObject* actor) { return actor != nullptr && actor->GetPropertyByNameInChain(u"SimDrives") != nullptr; }

void build_lever(AActor* lever, const E::FVector& at, UObject* drives) {
    if (root_component(lever) == nullptr) {
        UObject* root = create_component(lever, find_class(u"/Script/Engine.SceneComponent"), u"DefaultSceneRoot");
        E::fields(root).set_vector(u"RelativeLocation", at);
        E::fields(lever).set<UObject*>(u"RootComponent", root);
    }
    UObject* interactive = create_component(lever, find_class(u"/Script/Vek.InteractiveComponent"), u"Interaction");
    E::fields(lever).set<UObject*>(u"m_InteractiveComponent", interactive);
    E::fields(lever).set<UObject*>(u"SimDrives", drives);
    // Parms is laid over the guid inside the lever, so the two sets write the id in place. This
    // must precede save_trigger_state, which files the state under that id.
    E::Parms id(find_struct(u"/Script/CoreUObject.Guid"), E::fields(lever).value_ptr(u"m_PersistentId"));
    id.set<int32>(u"A", 0x5e7e1);
    id.set<int32>(u"D", g_next_persistent_id++);
    save_trigger_state(interactive_subsystem(world_of(lever)), lever, FName(kTriggerStateTag, FNAME_Find), 0);
}

std::optional<int32> saved_trigger_state(UObject* actor) {
    // Passing false keeps a query from adding an entry for the object, though the subsystem itself
    // may be created here.
    uint8* data = int_data_of(interactive_subsystem(world_of(actor)), actor, false);
    if (data == nullptr) return std::nullopt;
    const FName tag(kTriggerStateTag, FNAME_Find);
    uint8 key[8] = {};
    std::memcpy(key, &tag, sizeof tag);
    const uint8* value = int_map(data).FindValueFromKey(key);
    if (value == nullptr) return std::nullopt;
    int32 out;
    std::memcpy(&out, value, sizeof out);
    return out;
}

bool use_lever(UObject* lever) {
    UObject* interactive = is_lever(lever) ? E::fields(lever).get<UObject*>(u"m_InteractiveComponent") : nullptr;
    if (interactive == nullptr) return false;
    auto use = E::fields(interactive);
    // A lever in use refuses a second pull until lever_tick has cleared the flag.
    if (use.get_bool(u"m_IsBeingUsed") || !use.get_bool(u"m_CanBeUsed")) return false;
    use.set_bool(u"m_IsBeingUsed", true);
    use.set<int32>(u"m_NumUses", 1);
    use.set<float>(u"SimUseLeft", kLeverUseSeconds);
    // A saved 1 becomes 0; 0, another value or no saved state becomes 1.
    const int32 state = saved_trigger_state(lever).value_or(0) == 1 ? 0 : 1;
    // The state is saved before the door is driven, so both are given the same new value.
    save_trigger_state(interactive_subsystem(world_of(lever)), lever, FName(kTriggerStateTag, FNAME_Find), state);
    if (UObject* door = E::fields(lever).get<UObject*>(u"SimDrives")) drive_door(door, state);
    return true;
}

}  // namespace VekSim
