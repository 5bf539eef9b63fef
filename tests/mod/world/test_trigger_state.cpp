// The interactive subsystem's saved trigger state: the store kinds, the read of an object's state
// under its tag, the write through SetDataInt and its contract, and a lever brought to the
// server's state.
#include <cstring>

#include "mod/world/mechanisms/mechanism_engine.hpp"
#include "modhost/script_set.hpp"
#include "sim/content/content.hpp"
#include "sim/content/lever_content.hpp"
#include "tests/mod/world/mechanism_fixture.hpp"

namespace VekTest {
namespace {

// Test access to a property's offset and flags (the engine keeps them protected).
struct PropertyAccess : FProperty {
    static constexpr int32 FProperty::*offset = &PropertyAccess::Offset_Internal;
    static constexpr EPropertyFlags FProperty::*flags = &PropertyAccess::PropertyFlags;
};

constexpr const char16_t* kTag = u"SaveData.Interactive.Trigger.State";

class TriggerState : public Mechanisms {
protected:
    void SetUp() override {
        start(R"({"actors": [{"kind": "save", "name": "SaveData"},
          {"kind": "lever", "name": "Lever_A", "x": 0}, {"kind": "lever", "name": "Lever_B", "x": 300}]})");
        const std::string lever = "/game/interactiveobjects/interactive_lever_orclever.interactive_lever_orclever_c";
        write_catalog(catalog_line(door_path("lever_a"), lever + "\t0\t0\t0\t0\n"));
        open_session();
        Subsystem = Policy.find_interactive_subsystem();
        ASSERT_NE(Subsystem, nullptr);
        (void)FName(u"Other.Tag", FNAME_Add);
    }
    // The integer map of an actor's generic data.
    FScriptMapHelper int_map(UObject* actor) {
        auto* outer = CastField<FMapProperty>(Subsystem->GetPropertyByNameInChain(u"m_GenericData"));
        FScriptMapHelper map(outer, E::fields(Subsystem).value_ptr(u"m_GenericData"));
        uint8* data = map.FindOrAdd(E::fields(actor).value_ptr(u"m_PersistentId"));
        const UScriptStruct* generic = VekSim::find_struct(u"/Script/Vek.GenericData");
        auto* inner = CastField<FMapProperty>(generic->FindPropertyByNameInChain(FName(u"m_IntData", FNAME_Find)));
        return FScriptMapHelper(inner, data + inner->GetOffset_Internal());
    }
    static void put(FScriptMapHelper map, const char16_t* tag, int32 value) {
        uint8 key[8] = {};
        const FName name(tag, FNAME_Find);
        std::memcpy(key, &name, sizeof name);
        *reinterpret_cast<int32*>(map.FindOrAdd(key)) = value;
    }
    static void remove(FScriptMapHelper map, const char16_t* tag) {
        uint8 key[8] = {};
        const FName name(tag, FNAME_Find);
        std::memcpy(key, &name, sizeof name);
        map.RemovePair(key);
    }
    std::optional<int32> read(const char16_t* actor) { return VekMP::read_trigger_save_state(Subsystem, find_actor(actor)); }
    UFunction* set_data_int() { return Subsystem->GetFunctionByNameInChain(u"SetDataInt"); }
    FProperty* parameter(const char16_t* name) {
        for (FProperty* p : set_data_int()->GetOwnProperties()) {
            if (p->GetName() == name) return p;
        }
        return nullptr;
    }
    UObject* Subsystem = nullptr;
};

// Only the value under the trigger tag of the object's own entry, 0 to 31, from an inner map of at
// most 128 entries in an outer map of at most 4096.
TEST_F(TriggerState, TheSavedStateIsReadUnderItsTagOfTheObjectsOwnEntry) {
    put(int_map(find_actor(u"Lever_A")), kTag, 5);
    put(int_map(find_actor(u"Lever_B")), kTag, 0);
    EXPECT_EQ(read(u"Lever_A"), std::optional<int32>(5));
    EXPECT_EQ(read(u"Lever_B"), std::optional<int32>(0)) << "its own entry, not the first";
    struct Case {
        int32 value;
        std::optional<int32> read;
    };
    for (const Case& c : {Case{31, 31}, Case{32, std::nullopt}, Case{40, std::nullopt}, Case{-1, std::nullopt}}) {
        put(int_map(find_actor(u"Lever_B")), kTag, c.value);
        EXPECT_EQ(read(u"Lever_B"), c.read) << c.value;
    }
    // Another tag is not the state.
    remove(int_map(find_actor(u"Lever_B")), kTag);
    put(int_map(find_actor(u"Lever_B")), u"Other.Tag", 3);
    EXPECT_EQ(read(u"Lever_B"), std::nullopt);
    // An inner map of 128 entries is read, one of 129 is not.
    put(int_map(find_actor(u"Lever_B")), kTag, 4);
    std::vector<std::u16string> names;
    for (int i = 0; i < 126; ++i) names.push_back(u"Filler." + std::u16string(1, static_cast<char16_t>(u'A' + i / 26)) + static_cast<char16_t>(u'a' + i % 26));
    for (const auto& n : names) {
        (void)FName(n.c_str(), FNAME_Add);
        put(int_map(find_actor(u"Lever_B")), n.c_str(), 1);
    }
    EXPECT_EQ(int_map(find_actor(u"Lever_B")).Num(), 128);
    EXPECT_EQ(read(u"Lever_B"), std::optional<int32>(4));
    (void)FName(u"Filler.Last", FNAME_Add);
    put(int_map(find_actor(u"Lever_B")), u"Filler.Last", 1);
    EXPECT_EQ(read(u"Lever_B"), std::nullopt) << "129 entries";

    // An outer map of more than 4096 entries is not walked.
    auto* outer = CastField<FMapProperty>(Subsystem->GetPropertyByNameInChain(u"m_GenericData"));
    FScriptMapHelper map(outer, E::fields(Subsystem).value_ptr(u"m_GenericData"));
    ASSERT_EQ(map.Num(), 2);
    for (int32 i = 0; i < 4094; ++i) {
        uint8 key[16] = {};
        key[0] = 0xee;
        std::memcpy(key + 4, &i, 4);
        map.FindOrAdd(key);
    }
    EXPECT_EQ(read(u"Lever_A"), std::optional<int32>(5)) << "4096 entries";
    uint8 key[16] = {0xef};
    map.FindOrAdd(key);
    EXPECT_EQ(read(u"Lever_A"), std::nullopt) << "4097 entries";
}

// A write goes through SetDataInt only for an interactive object, a state up to 31 and a function
// of the expected layout; the value arrives.
TEST_F(TriggerState, AWriteCallsSetDataIntOnlyWithItsContract) {
    AActor* lever = find_actor(u"Lever_A");
    UFunction* function = set_data_int();
    const uint64 calls = function->GetCallCount();
    EXPECT_TRUE(VekMP::write_trigger_save_state(Subsystem, lever, 7));
    EXPECT_EQ(VekSim::saved_trigger_state(lever), std::optional<int32>(7));
    EXPECT_TRUE(VekMP::write_trigger_save_state(Subsystem, lever, 31));
    EXPECT_EQ(VekSim::saved_trigger_state(lever), std::optional<int32>(31));
    EXPECT_FALSE(VekMP::write_trigger_save_state(Subsystem, lever, 32));
    EXPECT_FALSE(VekMP::write_trigger_save_state(Subsystem, World->pawn(), 1)) << "not an interactive object";
    EXPECT_EQ(function->GetCallCount(), calls + 2);

    FProperty* in_data = parameter(u"InData");
    ASSERT_NE(in_data, nullptr);
    in_data->*PropertyAccess::offset = 12;
    EXPECT_FALSE(VekMP::write_trigger_save_state(Subsystem, lever, 1)) << "the value at offset 12";
    in_data->*PropertyAccess::offset = 16;
    const EPropertyFlags flags = in_data->*PropertyAccess::flags;
    in_data->*PropertyAccess::flags = flags | CPF_OutParm;
    EXPECT_FALSE(VekMP::write_trigger_save_state(Subsystem, lever, 1)) << "a non-const out parameter";
    in_data->*PropertyAccess::flags = flags | CPF_OutParm | CPF_ConstParm;
    EXPECT_TRUE(VekMP::write_trigger_save_state(Subsystem, lever, 1)) << "a const reference";
    in_data->*PropertyAccess::flags = flags;
    EXPECT_EQ(function->GetCallCount(), calls + 3);
    EXPECT_EQ(VekSim::saved_trigger_state(lever), std::optional<int32>(1));
}

// Store kinds by the first matching class of the chain.
TEST_F(TriggerState, StoreKindsFollowTheClassChain) {
    UClass* messages = E::ClassBuilder(u"/Script/Vek.SavedMessages", UObject::StaticClass()).finish();
    UClass* derived = E::ClassBuilder(u"/Script/Test.MoreSavedMessages", messages).finish();
    EXPECT_EQ(VekMP::classify_store_class(NewObject(World->level(), derived)), 2);
    EXPECT_EQ(VekMP::classify_store_class(NewObject(World->level(), messages)), 2);
    EXPECT_EQ(VekMP::classify_store_class(Subsystem), 0);
    EXPECT_EQ(VekMP::classify_store_class(find_actor(u"Lever_A")), -1);
    EXPECT_EQ(VekMP::classify_store_class(derived->GetDefaultObject()), -1) << "a class default object";
}

// A lever whose saved state already agrees with the server's is not written; a refused write is
// logged and tried again 2000 ms later.
TEST_F(TriggerState, ALeverIsWrittenOnlyWhenItDisagreesAndARefusedWriteIsRetried) {
    AActor* lever = find_actor(u"Lever_A");
    UFunction* function = set_data_int();
    ticks(5);
    const uint64 calls = function->GetCallCount();
    MechanismState s = other_players_state("lever_a", 1, 0);
    receive(s);
    ticks(20);
    EXPECT_EQ(function->GetCallCount(), calls) << "the saved state is already 0";
    function->SetFailureMode(EFunctionFailure::Throw);
    s.revision = 2;
    s.step = 1;
    receive(s);
    ASSERT_TRUE(tick_until([&] { return audit_has("mechanism-sync control write rejected by ABI guard"); }, 50));
    function->SetFailureMode(EFunctionFailure::None);
    const double refused = Now;
    ASSERT_TRUE(tick_until([&] { return VekSim::saved_trigger_state(lever) == std::optional<int32>(1); }, 200));
    EXPECT_GE(Now - refused, 1980);
}

}  // namespace
}  // namespace VekTest
