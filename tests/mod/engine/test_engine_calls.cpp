// Checked engine calls: contracts, guarded calls, parameter writes, return readers, vectors,
// logged invokes and angle math.
#include <array>
#include <cmath>
#include <cstring>

#include "engine_fixture.hpp"
#include "mod/engine/engine_angles.hpp"
#include "mod/base/line_fold.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_invoke.hpp"
#include "mod/engine/engine_objects.hpp"
#include "platform/time/time.hpp"

using namespace VekTest;
using namespace VekMP;

namespace {

// Tests the layer that calls engine functions by name through raw parameter blocks. A contract
// call looks up the function, compares its real parameters with a declared list and hands back
// target, function and block; writers then fill the block, a guarded call runs it, and readers
// take the return value out of its slot. The invoke helpers do lookup, call and logging in one
// step. The fixture captures both log streams in vectors, so tests can compare refusals and
// results line by line. Vector width and angle math are tested separately at the end.
class EngineCalls : public ::testing::Test, public EngineFixture {
protected:
    void SetUp() override {
        // The main log's fold is the process's: an earlier case's lines hold none of this one's back.
        VekMP::main_log_fold().flush_all([](const std::string&) {});
        boot();
        set_mount_spawn_log_sink([this](std::u16string_view line) { SpawnLog.emplace_back(line); });
        set_main_log_sink([this](std::u16string_view line) { MainLog.emplace_back(line); });
        // The body copies the three arguments into Seen in declaration order, which lets a test
        // tell what actually arrived through the block.
        Usable = E::FunctionBuilder(Probe, u"SetCanBeUsed")
                     .param(E::Prop::Bool(u"Value"))
                     .param(E::Prop::Bool(u"save"))
                     .param(E::Prop::Bool(u"withNotification"))
                     .body([this](UObject*, E::Parms& p) { Seen = {p.get_bool(u"Value"), p.get_bool(u"save"), p.get_bool(u"withNotification")}; })
                     .finish();
        Target = make();
        // Pinning keeps Target alive through the collection that one of the tests runs.
        pin_object_in_root_set(Target);
    }
    // The sinks capture this fixture by pointer. Left installed, a later log line would write into
    // vectors that have been destroyed.
    void TearDown() override {
        set_mount_spawn_log_sink({});
        set_main_log_sink({});
    }
    // Each row gives name, name length, kind, size in bytes and return flag. The length is written
    // by hand and must follow the name when it changes, as in withNotification with 16.
    static constexpr ParameterContract kUsable[] = {
        {u"Value", 5, kParamBool, 1, false},
        {u"save", 4, kParamBool, 1, false},
        {u"withNotification", 16, kParamBool, 1, false},
    };
    std::vector<std::u16string> SpawnLog, MainLog;
    std::vector<bool> Seen;
    UFunction* Usable = nullptr;
    UObject* Target = nullptr;
};

TEST_F(EngineCalls, ContractCallRunsWhenEveryParameterIsDeclared) {
    ContractCall call = prepare_contract_call(Target, u"SetCanBeUsed", u"/Script/Test.Probe:SetCanBeUsed", kUsable);
    ASSERT_EQ(call.function, Usable);
    EXPECT_TRUE(SpawnLog.empty());
    ASSERT_TRUE(write_bool_parameter(call.function, call.block.data(), u"Value", true));
    ASSERT_TRUE(write_bool_parameter(call.function, call.block.data(), u"withNotification", true));
    EXPECT_TRUE(try_process_event(call.target, call.function, call.block.data()));
    // The parameter save was never written and still arrives as false, because the block starts
    // out zeroed.
    EXPECT_EQ(Seen, (std::vector<bool>{true, false, true}));
}

TEST_F(EngineCalls, ContractCallRejectionsAreLoggedExactly) {
    // Letter case of the path.
    EXPECT_EQ(prepare_contract_call(Target, u"SetCanBeUsed", u"/Script/test.Probe:SetCanBeUsed", kUsable).function, nullptr);
    // A missing function and a dead target.
    EXPECT_EQ(prepare_contract_call(Target, u"Nope", u"/Script/Test.Probe:Nope", kUsable).function, nullptr);
    UObject* dead = make();
    // The object is marked but not collected, so the refusal depends on its garbage mark and not
    // on a null pointer. It is logged as target-unavailable, unlike a function that cannot be
    // found.
    dead->MarkAsGarbage();
    EXPECT_EQ(prepare_contract_call(dead, u"SetCanBeUsed", u"/Script/Test.Probe:SetCanBeUsed", kUsable).function, nullptr);
    // A parameter left out of the contract, and one the function does not have.
    EXPECT_EQ(prepare_contract_call(Target, u"SetCanBeUsed", u"/Script/Test.Probe:SetCanBeUsed", std::span(kUsable, 2)).function, nullptr);
    const ParameterContract extra[] = {kUsable[0], kUsable[1], kUsable[2], {u"more", 4, kParamBool, 1, false}};
    EXPECT_EQ(prepare_contract_call(Target, u"SetCanBeUsed", u"/Script/Test.Probe:SetCanBeUsed", extra).function, nullptr);
    const ParameterContract wrong_kind[] = {kUsable[0], kUsable[1], {u"withNotification", 16, kParamInt32, 1, false}};
    EXPECT_EQ(prepare_contract_call(Target, u"SetCanBeUsed", u"/Script/Test.Probe:SetCanBeUsed", wrong_kind).function, nullptr);
    std::vector<std::u16string> expected = {
        u"call-rejected function-contract /Script/test.Probe:SetCanBeUsed",
        u"call-rejected function-contract /Script/Test.Probe:Nope",
        u"call-rejected target-unavailable /Script/Test.Probe:SetCanBeUsed",
    };
    // A short contract, a long one and one with a wrong kind all log the same four lines. The
    // fields listed are those the function really has, not those of the contract, so the extra row
    // "more" does not appear. In total 3 + 3 * 4 = 15 lines are expected.
    for (int i = 0; i < 3; ++i) {
        expected.push_back(u"call-rejected parameter-contract /Script/Test.Probe:SetCanBeUsed frame=3");
        expected.push_back(u" field=Value offset=0 size=1");
        expected.push_back(u" field=save offset=1 size=1");
        expected.push_back(u" field=withNotification offset=2 size=1");
    }
    EXPECT_EQ(SpawnLog, expected);
}

// A function object that is no longer live is never called through a contract.
TEST_F(EngineCalls, ContractRefusesAFunctionThatIsGone) {
    UFunction* doomed = E::FunctionBuilder(Probe, u"Doomed").param(E::Prop::Bool(u"Value")).finish();
    const ParameterContract contract[] = {{u"Value", 5, kParamBool, 1, false}};
    ASSERT_EQ(prepare_contract_call(Target, u"Doomed", u"/Script/Test.Probe:Doomed", contract).function, doomed);
    doomed->MarkAsGarbage();
    // The same request succeeded two lines earlier, so the garbage mark on the function is the
    // sole difference. The log reads as if the function did not exist: function-contract, with no
    // list of fields.
    EXPECT_EQ(prepare_contract_call(Target, u"Doomed", u"/Script/Test.Probe:Doomed", contract).function, nullptr);
    EXPECT_EQ(SpawnLog, std::vector<std::u16string>{u"call-rejected function-contract /Script/Test.Probe:Doomed"});
}

TEST_F(EngineCalls, ContractCallParameterSizeLimits) {
    E::FunctionBuilder(Probe, u"Empty").finish();
    UFunction* wide = E::FunctionBuilder(Probe, u"Wide").param(E::Prop::Int(u"A")).finish();
    const ParameterContract one_int[] = {{u"A", 1, kParamInt32, 4, false}};
    // Contract and function agree that there are no parameters, yet the call is refused because
    // its block would have 0 bytes. Functions without arguments go through the zero-argument
    // invoke helper instead.
    EXPECT_EQ(prepare_contract_call(Target, u"Empty", u"/Script/Test.Probe:Empty", {}).function, nullptr);
    // The declared size is forced while the one int stays in its 4 bytes, so the limit alone is
    // tested. 256 is the capacity of the block inside a ContractCall, hence 256 passes and 257
    // does not.
    wide->SetParmsSize(256);
    EXPECT_EQ(prepare_contract_call(Target, u"Wide", u"/Script/Test.Probe:Wide", one_int).function, wide);
    wide->SetParmsSize(257);
    EXPECT_EQ(prepare_contract_call(Target, u"Wide", u"/Script/Test.Probe:Wide", one_int).function, nullptr);
    E::FunctionBuilder many(Probe, u"Many");
    std::vector<std::u16string> names;
    // Seventeen ints take 68 bytes, well under 256, so it is not the block size that stands in the
    // way. One more parameter than the sixteen allowed is refused, and unlike the other refusals
    // it leaves no log line.
    for (int i = 0; i < 17; ++i) many.param(E::Prop::Int(u"P" + std::u16string(1, static_cast<char16_t>(u'a' + i))));
    many.finish();
    std::size_t before = SpawnLog.size();
    EXPECT_EQ(prepare_contract_call(Target, u"Many", u"/Script/Test.Probe:Many", one_int).function, nullptr);
    EXPECT_EQ(SpawnLog.size(), before);  // silently
    EXPECT_EQ(std::vector<std::u16string>(SpawnLog.begin(), SpawnLog.begin() + 2),
              (std::vector<std::u16string>{u"call-rejected parameter-contract /Script/Test.Probe:Empty frame=0",
                                           u"call-rejected function-contract /Script/Test.Probe:Wide"}));
}

// The layout check: parameters that share bytes of the block are refused; touching ones are not.
TEST(EngineCallLayout, OverlappingParameterSlotsAreRefused) {
    const ParameterContract schema[] = {{u"A", 1, kParamInt32, 4, false}, {u"B", 1, kParamInt32, 4, false}};
    // A stays in bytes 0 to 3 of an 8-byte block and B alone moves. At offset 4 B fills bytes 4 to
    // 7 and fits exactly; at offset 5 it would need byte 8, which is outside.
    const auto layout = [&](std::int32_t b_offset) {
        return validate_field_layout(8, {{u"A", kParamInt32, 0, 4, 1, false}, {u"B", kParamInt32, b_offset, 4, 1, false}}, schema);
    };
    EXPECT_TRUE(layout(4));
    EXPECT_FALSE(layout(3)) << "B's first byte is A's last";
    EXPECT_FALSE(layout(0)) << "the same slot";
    EXPECT_FALSE(layout(5)) << "past the block";
}

// Each case breaks one rule of an otherwise valid two-int layout (A at 0, B at 4, block 8).
TEST(EngineCallLayout, EachRuleOfTheParameterLayoutRefusesAlone) {
    const ParameterContract ab[] = {{u"A", 1, kParamInt32, 4, false}, {u"B", 1, kParamInt32, 4, false}};
    const FoundParameter a{u"A", kParamInt32, 0, 4, 1, false};
    const FoundParameter b{u"B", kParamInt32, 4, 4, 1, false};
    // The parameter is taken by value, so a change made for one case leaves a and b intact for the
    // next.
    const auto with = [](FoundParameter p, auto change) {
        change(p);
        return p;
    };
    // This must hold first: if the unchanged layout were refused, the cases below would pass
    // without proving anything about their own rule.
    ASSERT_TRUE(validate_field_layout(8, {a, b}, ab));
    struct Case {
        const char* what;
        std::int32_t block;
        std::vector<FoundParameter> found;
        std::vector<ParameterContract> schema;
    };
    const std::vector<ParameterContract> both(std::begin(ab), std::end(ab));
    // The changes are chosen so that other rules still hold. A size of 2 for B stays inside the
    // block and clear of A, so the mismatch with the contract's 4 decides. With a block of 6, B
    // ends at 4 + 4 = 8 and overruns it. Naming both parameters A keeps the count at two, which
    // shows that matching counts are not enough.
    const Case cases[] = {
        {"block above 4096", 4097, {a, b}, both},
        {"block of 0", 0, {}, {}},
        {"fewer parameters than the contract", 8, {a}, both},
        {"static array parameter", 8, {a, with(b, [](FoundParameter& p) { p.array_dim = 2; })}, both},
        {"parameter past the block", 6, {a, b}, both},
        {"kind differs", 8, {a, with(b, [](FoundParameter& p) { p.kind = kParamFloat; })}, both},
        {"size differs", 8, {a, with(b, [](FoundParameter& p) { p.size = 2; })}, both},
        {"return flag differs", 8, {a, with(b, [](FoundParameter& p) { p.is_return = true; })}, both},
        {"the same name twice", 8, {a, with(b, [](FoundParameter& p) { p.name = u"A"; })}, both},
        {"a name the contract lacks", 8, {a, with(b, [](FoundParameter& p) { p.name = u"C"; })}, both},
    };
    for (const Case& c : cases) EXPECT_FALSE(validate_field_layout(c.block, c.found, c.schema)) << c.what;
    EXPECT_TRUE(validate_field_layout(0 + 4096, {a, b}, ab)) << "4096 is a valid block";
    EXPECT_TRUE(validate_field_layout(1, {}, std::span<const ParameterContract>{})) << "two empty lists pass";

    // Seventeen parameters never pass, even when each is declared.
    std::vector<std::u16string> names;
    // The names are all stored before the next loop takes pointers to them. Adding to the vector
    // while the contract rows already point into it could move the strings and leave those
    // pointers dangling.
    for (int i = 0; i < 17; ++i) names.push_back(u"P" + std::u16string(1, static_cast<char16_t>(u'a' + i)));
    std::vector<FoundParameter> found;
    std::vector<ParameterContract> schema;
    for (int i = 0; i < 17; ++i) {
        // Offsets 0, 4, up to 64 lay seventeen ints end to end in exactly 68 bytes, so neither
        // overlap nor overrun can be the cause of the refusal.
        found.push_back({names[i], kParamInt32, 4 * i, 4, 1, false});
        schema.push_back({names[i].c_str(), names[i].size(), kParamInt32, 4, false});
    }
    EXPECT_FALSE(validate_field_layout(68, found, schema));
    // Found list and contract shrink together to keep matching. The remaining sixteen end at byte
    // 64 of 68, so unused bytes at the end of the block are accepted.
    found.pop_back();
    schema.pop_back();
    EXPECT_TRUE(validate_field_layout(68, found, schema)) << "sixteen do";
}

TEST_F(EngineCalls, ThrowingOrFaultingBodiesReadAsFailedCalls) {
    ContractCall call = prepare_contract_call(Target, u"SetCanBeUsed", u"/Script/Test.Probe:SetCanBeUsed", kUsable);
    // The failure mode stays on the function until it is set again. Both kinds of failure must
    // come back as false, with no exception leaving the guarded call.
    Usable->SetFailureMode(EFunctionFailure::Throw);
    EXPECT_FALSE(try_process_event(Target, Usable, call.block.data()));
    Usable->SetFailureMode(EFunctionFailure::Fault);
    EXPECT_FALSE(try_process_event(Target, Usable, call.block.data()));
    EXPECT_FALSE(try_process_event(nullptr, Usable, call.block.data()));
    UObject* dead = make();
    dead->MarkAsGarbage();
    // Here the object is put through a collection after being marked, so the guarded call is
    // handed a stale pointer and not merely a marked object.
    E::collect_garbage();
    EXPECT_FALSE(try_process_event(dead, Usable, call.block.data()));
    Usable->SetFailureMode(EFunctionFailure::None);
    EXPECT_TRUE(try_process_event(Target, Usable, call.block.data()));  // the game thread carries on
}

TEST_F(EngineCalls, ReturnValueSlotMustEndInsideTheBlock) {
    UFunction* f = E::FunctionBuilder(Probe, u"Pair").param(E::Prop::Int(u"A")).ret(E::Prop::Int(u"")).finish();
    ASSERT_EQ(f->GetParmsSize(), 8);
    // A occupies bytes 0 to 3 and the return value bytes 4 to 7, so the 7 at index 4 is the low
    // byte of the returned number.
    std::uint8_t block[8] = {0, 0, 0, 0, 7, 0, 0, 0};
    EXPECT_EQ(read_return_value_u32(f, block), 7u);
    // Only the declared block size shrinks; the properties keep their offsets. The return slot now
    // ends at 4 + 4 = 8, past 7, and is refused, while A ends at 4 and is still found. The
    // caller's buffer is still 8 bytes, so it is the function's own size that counts.
    f->SetParmsSize(7);
    EXPECT_FALSE(read_return_value_u32(f, block).has_value());
    EXPECT_FALSE(read_return_value_byte(f, block).has_value());  // wrong size as well
    EXPECT_EQ(find_function_parameter(f, u"A", 4), f->FindPropertyByName(FName(u"A")));
    // The requested size must equal the property's size: A has 4 bytes, so asking for 8 finds
    // nothing.
    EXPECT_EQ(find_function_parameter(f, u"A", 8), nullptr);
    EXPECT_EQ(find_function_parameter(f, u"ReturnValue", 4), nullptr);  // 4 + 4 > 7

    UFunction* getter = E::FunctionBuilder(Probe, u"GetTarget").ret(E::Prop::Object(u"", nullptr)).finish();
    // The getter has nothing but a pointer as return value, so the address of a single pointer can
    // serve as its whole parameter block.
    UObject* value = Target;
    EXPECT_EQ(read_object_return_value(getter, &value), Target);
    UObject* dead = make();
    dead->MarkAsGarbage();
    value = dead;
    EXPECT_EQ(read_object_return_value(getter, &value), nullptr);
    EXPECT_EQ(read_return_value_object(getter, &value), dead);  // no liveness test
}

TEST_F(EngineCalls, BoolParametersKeepTheOtherBitsAndGameplayTagsUseFindSemantics) {
    // Both bitfields live in the first byte, bA in bit 0 and bB in bit 1. Clearing bB in 0xFF
    // gives 0xFD; writing a whole byte would have wiped bA and the six other bits.
    UFunction* f = E::FunctionBuilder(Probe, u"Flags").param(E::Prop::Bitfield(u"bA")).param(E::Prop::Bitfield(u"bB")).finish();
    std::uint8_t block[4] = {0xFF, 0, 0, 0};
    EXPECT_TRUE(write_bool_parameter(f, block, sizeof(block), u"bB", false));
    EXPECT_EQ(block[0], 0xFD);
    // The overload with a size checks it: with 0 bytes available nothing may be written, although
    // the parameter exists.
    EXPECT_FALSE(write_bool_parameter(f, block, 0, u"bA", true));
    EXPECT_FALSE(write_bool_parameter(Usable, block, u"Missing", true));

    E::StructBuilder(u"/Script/GameplayTags.GameplayTag").add(E::Prop::Name(u"TagName")).finish();
    UFunction* tagged = E::FunctionBuilder(Probe, u"AddLooseTag").param(E::Prop::Name(u"Tag")).finish();
    const ParameterContract contract[] = {{u"Tag", 3, kParamOther, 8, false}};
    ContractCall call = prepare_contract_call(Target, u"AddLooseTag", u"/Script/Test.Probe:AddLooseTag", contract);
    ASSERT_EQ(call.function, tagged);
    // A tag name that does not exist yet is refused, not created. The next line looks it up with
    // FNAME_Find, since adding it there would hide a name left behind by the writer.
    EXPECT_FALSE(write_gameplay_tag_param(call, u"Tag", u"Tag.NeverCreated.Anywhere"));
    EXPECT_TRUE(FName(u"Tag.NeverCreated.Anywhere", FNAME_Find).IsNone());
    FName(u"State.Riding", FNAME_Add);
    // Name lookup ignores letter case and would find State.Riding here, so the writer also has to
    // compare the spelling before it accepts the name.
    EXPECT_FALSE(write_gameplay_tag_param(call, u"Tag", u"state.riding"));  // spelled otherwise
    EXPECT_TRUE(write_gameplay_tag_param(call, u"Tag", u"State.Riding"));
    // Tag is the function's sole parameter and sits at offset 0, so the name can be copied from
    // the start of the block.
    FName written;
    std::memcpy(&written, call.block.data(), sizeof(written));
    EXPECT_EQ(written.ToString(), u"State.Riding");
}

// Every parameter is declared with its kind and return flag; locals of the function are not
// parameters. A class parameter is a class, not an object.
TEST_F(EngineCalls, ContractKindsReturnFlagsAndLocals) {
    // The local Scratch lies between a class argument and an object return value. The contract
    // below lists just the other two and is accepted, so locals take no part in the comparison.
    UFunction* spawn = E::FunctionBuilder(Probe, u"SpawnAgent")
                           .param(E::Prop::Class(u"AgentClass", nullptr))
                           .local(E::Prop::Int(u"Scratch"))
                           .ret(E::Prop::Object(u"", nullptr))
                           .finish();
    const ParameterContract declared[] = {{u"AgentClass", 10, kParamClass, 8, false}, {u"ReturnValue", 11, kParamObject, 8, true}};
    ContractCall call = prepare_contract_call(Target, u"SpawnAgent", u"/Script/Test.Probe:SpawnAgent", declared);
    ASSERT_EQ(call.function, spawn);
    // Name, kind and size match; the return flag alone differs, and that is enough to refuse the
    // call.
    const ParameterContract not_return[] = {declared[0], {u"ReturnValue", 11, kParamObject, 8, false}};
    EXPECT_EQ(prepare_contract_call(Target, u"SpawnAgent", u"/Script/Test.Probe:SpawnAgent", not_return).function, nullptr);
    const ParameterContract as_object[] = {{u"AgentClass", 10, kParamObject, 8, false}, declared[1]};
    EXPECT_EQ(prepare_contract_call(Target, u"SpawnAgent", u"/Script/Test.Probe:SpawnAgent", as_object).function, nullptr);

    // The object of "ReturnValue" is read only from an 8-byte slot.
    FProperty* ret = spawn->GetReturnProperty();
    // The pointer is placed in the return slot by hand, so the reader is tested without running
    // the function.
    std::memcpy(call.block.data() + ret->GetOffset_Internal(), &Target, sizeof(Target));
    EXPECT_EQ(contract_call_return_object(call), Target);
    UFunction* count = E::FunctionBuilder(Probe, u"Count").ret(E::Prop::Int(u"")).finish();
    const ParameterContract counted[] = {{u"ReturnValue", 11, kParamInt32, 4, true}};
    ContractCall small = prepare_contract_call(Target, u"Count", u"/Script/Test.Probe:Count", counted);
    ASSERT_EQ(small.function, count);
    // The filler makes a wrong read visible. In a zeroed block, reading 8 bytes from the 4-byte
    // slot would also give null; with 0x5A in each byte it would give a non-null pointer.
    std::memset(small.block.data(), 0x5A, small.block.size());
    EXPECT_EQ(contract_call_return_object(small), nullptr);

    // A local is no parameter: not found as one, and not part of the contract.
    EXPECT_EQ(find_function_parameter(spawn, u"Scratch", 4), nullptr);
    EXPECT_NE(find_function_parameter(spawn, u"AgentClass", 8), nullptr);
    // Parameter lookup has its own limit of 8192 bytes, far above the 256 of a contract call. The
    // property itself does not change, so 8193 fails and 8192 succeeds on size alone.
    spawn->SetParmsSize(8193);
    EXPECT_EQ(find_function_parameter(spawn, u"AgentClass", 8), nullptr) << "a parameter block above 8192 bytes";
    spawn->SetParmsSize(8192);
    EXPECT_NE(find_function_parameter(spawn, u"AgentClass", 8), nullptr);
}

// A gameplay tag is written only where the engine's tag structure is exactly one name and the
// parameter is 8 bytes.
TEST_F(EngineCalls, GameplayTagNeedsAOneNameStructureAndAnEightByteParameter) {
    // The second field is the point of the test: the structure no longer consists of one name, so
    // writing a bare name would leave part of a tag unset.
    E::StructBuilder(u"/Script/GameplayTags.GameplayTag").add(E::Prop::Name(u"TagName")).add(E::Prop::Int(u"Extra")).finish();
    E::FunctionBuilder(Probe, u"AddLooseTag").param(E::Prop::Name(u"Tag")).finish();
    const ParameterContract contract[] = {{u"Tag", 3, kParamOther, 8, false}};
    ContractCall call = prepare_contract_call(Target, u"AddLooseTag", u"/Script/Test.Probe:AddLooseTag", contract);
    ASSERT_NE(call.function, nullptr);
    FName(u"State.Riding", FNAME_Add);
    EXPECT_FALSE(write_gameplay_tag_param(call, u"Tag", u"State.Riding")) << "a tag structure of 16 bytes";
    const std::array<std::uint8_t, 256> zero{};
    // Comparing the whole block shows that the refusal comes before the first byte is written.
    EXPECT_EQ(call.block, zero);
}

TEST_F(EngineCalls, GameplayTagIntoANarrowParameterIsRefused) {
    E::StructBuilder(u"/Script/GameplayTags.GameplayTag").add(E::Prop::Name(u"TagName")).finish();
    // Tag takes bytes 0 to 3 and More bytes 4 to 7. An 8-byte name written at Tag would spill into
    // More, so the size of the parameter must be checked before the copy.
    E::FunctionBuilder(Probe, u"AddCount").param(E::Prop::Int(u"Tag")).param(E::Prop::Int(u"More")).finish();
    const ParameterContract contract[] = {{u"Tag", 3, kParamInt32, 4, false}, {u"More", 4, kParamInt32, 4, false}};
    ContractCall call = prepare_contract_call(Target, u"AddCount", u"/Script/Test.Probe:AddCount", contract);
    ASSERT_NE(call.function, nullptr);
    FName(u"State.Riding", FNAME_Add);
    EXPECT_FALSE(write_gameplay_tag_param(call, u"Tag", u"State.Riding"));
    const std::array<std::uint8_t, 256> zero{};
    EXPECT_EQ(call.block, zero);
}

TEST_F(EngineCalls, InvokeHelpersLogAroundTheCall) {
    UFunction* close = E::FunctionBuilder(Probe, u"Close").finish();
    // The third argument is a label for the log. One line is written before the call and one after
    // it, so a call that never returned would still leave its first line.
    EXPECT_TRUE(invoke_zero_arg(Target, u"Close", u"book close"));
    EXPECT_EQ(MainLog, (std::vector<std::u16string>{u"invoke zero-arg: book close -> Function /Script/Test.Probe:Close", u"invoke zero-arg ok: book close"}));
    MainLog.clear();
    close->SetFailureMode(EFunctionFailure::Throw);
    // Each call here has its own label because a repeated line is held back for a second. With the
    // label reused, the opening line could be missing and the count of 2 would fail.
    EXPECT_FALSE(invoke_zero_arg(Target, u"Close", u"book close throwing"));
    EXPECT_EQ(MainLog.size(), 2u);
    EXPECT_EQ(MainLog[1], u"invoke zero-arg exception: book close throwing -> script function raised an error");
    MainLog.clear();
    // A fault carries no message to quote, so its line ends after the label, while a thrown
    // exception's text is appended after an arrow.
    close->SetFailureMode(EFunctionFailure::Fault);
    EXPECT_FALSE(invoke_zero_arg(Target, u"Close", u"book close faulting"));
    EXPECT_EQ(MainLog.back(), u"invoke zero-arg unknown exception: book close faulting");
    MainLog.clear();
    // When the function is not found, the helper returns before the opening line, so the log stays
    // empty.
    EXPECT_FALSE(invoke_byte_arg(Target, u"Missing", 1, u"x"));
    EXPECT_TRUE(MainLog.empty());
    E::FunctionBuilder(Probe, u"GetActive").ret(E::Prop::Object(u"", nullptr)).finish();
    // GetActive has no body, so its return slot stays null. The call itself worked, and the log
    // says null rather than reporting an exception.
    EXPECT_EQ(invoke_object_return(Target, u"GetActive", u"frontend"), nullptr);
    EXPECT_EQ(MainLog.back(), u"invoke object-return null: frontend");
    // A function whose parameters are wider than the value is called with its own block size.
    E::FunctionBuilder(Probe, u"SetWide").param(E::Prop::Bool(u"b")).param(E::Prop::Double(u"d")).finish();
    // The bool and the double need a block much larger than the one byte passed in. Sizing the
    // block by the argument would let the function read past its end.
    EXPECT_TRUE(invoke_byte_arg(Target, u"SetWide", 1, u"wide"));
    E::FunctionBuilder(Probe, u"NoRoom").finish();
    EXPECT_FALSE(invoke_object_arg(Target, u"NoRoom", Target, u"none"));  // no room for the value
    // The function works again from here on, so the refusal below can come only from the dead
    // target.
    close->SetFailureMode(EFunctionFailure::None);
    MainLog.clear();
    UObject* dead = make();
    dead->MarkAsGarbage();
    EXPECT_FALSE(invoke_zero_arg(dead, u"Close", u"dead"));
    EXPECT_TRUE(MainLog.empty()) << "no call and no line for a target that is gone";
}

// The argument reaches the function at the start of its block; the returned object is named in
// the log; an exception's message bytes above 0x7F become the wide characters 0xFF80..0xFFFF.
TEST_F(EngineCalls, InvokeArgumentsReturnedObjectsAndMessages) {
    std::uint8_t seen_byte = 0;
    UObject* seen_object = nullptr;
    E::FunctionBuilder(Probe, u"SetLevel").param(E::Prop::Byte(u"Level")).body([&](UObject*, E::Parms& p) { seen_byte = p.get<uint8>(u"Level"); }).finish();
    E::FunctionBuilder(Probe, u"SetOwner").param(E::Prop::Object(u"NewOwner", nullptr)).body([&](UObject*, E::Parms& p) {
        seen_object = p.get<UObject*>(u"NewOwner");
    }).finish();
    EXPECT_TRUE(invoke_byte_arg(Target, u"SetLevel", 7, u"level"));
    EXPECT_EQ(seen_byte, 7);
    EXPECT_TRUE(invoke_object_arg(Target, u"SetOwner", Target, u"owner"));
    EXPECT_EQ(seen_object, Target);
    E::FunctionBuilder(Probe, u"GetActive").ret(E::Prop::Object(u"", nullptr)).body([this](UObject*, E::Parms& p) {
        // The empty name given to ret becomes ReturnValue, which is the name the body has to use
        // to set the slot.
        p.set<UObject*>(u"ReturnValue", Target);
    }).finish();
    MainLog.clear();
    EXPECT_EQ(invoke_object_return(Target, u"GetActive", u"frontend"), Target);
    EXPECT_EQ(MainLog.back(), u"invoke object-return ok: frontend -> " + Target->GetFullName());
    E::FunctionBuilder(Probe, u"CloseLoud").body([](UObject*, E::Parms&) { throw std::runtime_error("bad \xC3\xA9"); }).finish();
    MainLog.clear();
    EXPECT_FALSE(invoke_zero_arg(Target, u"CloseLoud", u"loud"));
    // As a signed char 0xC3 is -61 and widens to 0xFFC3; 0xA9 becomes 0xFFA9 likewise. The two
    // bytes stay two characters and are not decoded as UTF-8, and they also differ from the narrow
    // asset paths, where 0xE9 becomes 0x00E9.
    EXPECT_EQ(MainLog.back(), std::u16string(u"invoke zero-arg exception: loud -> bad ") + char16_t(0xFFC3) + char16_t(0xFFA9));
}

// A call repeated by a flood (a proxy made for each of ever new players) writes its lines once a
// second; the next one after the second carries the count of those left out.
TEST_F(EngineCalls, RepeatedInvokeLinesAreFolded) {
    Platform::FakeClock clock;
    // Declared after the clock it installs, so it is destroyed first and the fake clock is never
    // in use after its own end.
    Platform::ScopedClock scoped{clock};
    clock.advance_ms(5000);
    E::FunctionBuilder(Probe, u"SetAsset").param(E::Prop::Object(u"Asset", nullptr)).finish();
    // The calls start at 0, 5, up to 495 ms after the first, all within one second. Each of them
    // runs and returns true; folding affects the log lines, not the calls.
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(invoke_object_arg(Target, u"SetAsset", Target, u"flooded proxy"));
        clock.advance_ms(5);
    }
    EXPECT_EQ(MainLog, (std::vector<std::u16string>{u"invoke object-arg: flooded proxy -> Function /Script/Test.Probe:SetAsset",
                                                    u"invoke object-arg ok: flooded proxy"}));
    // This brings the clock to 1500 ms after the first line. The opening and closing lines are
    // counted separately: of 100 each, one was written, so each reports 99 left out.
    clock.advance_ms(1000);
    EXPECT_TRUE(invoke_object_arg(Target, u"SetAsset", Target, u"flooded proxy"));
    ASSERT_EQ(MainLog.size(), 4u);
    EXPECT_EQ(MainLog[2], u"invoke object-arg: flooded proxy -> Function /Script/Test.Probe:SetAsset (99 similar lines left out)");
    EXPECT_EQ(MainLog[3], u"invoke object-arg ok: flooded proxy (99 similar lines left out)");
}

// Boots the engine as the major and minor version given by the test parameter, because the width
// of a vector component depends on it.
class EngineVectors : public ::testing::TestWithParam<std::pair<int, int>>, public EngineFixture {
protected:
    void SetUp() override { boot(GetParam().first, GetParam().second); }
};

TEST_P(EngineVectors, MakeAndReadVectorsInTheEngineWidth) {
    EngineVector v = make_engine_vector(1, 2, 3);
    // From 5.0 on a vector is three doubles, 24 bytes; before that it is three floats, 12 bytes.
    // The holder has 24 bytes in both cases, and the unused half must be zero for the older
    // layout.
    if (Version::IsAtLeast(5, 0)) {
        double d[3];
        std::memcpy(d, v.bytes.data(), 24);
        EXPECT_EQ(d[0], 1.0);
        EXPECT_EQ(d[2], 3.0);
    } else {
        float f[3];
        std::memcpy(f, v.bytes.data(), 12);
        EXPECT_EQ(f[1], 2.0f);
        for (int i = 12; i < 24; ++i) EXPECT_EQ(v.bytes[i], 0) << i;
    }
    // The Index parameter comes first so that the return value does not start at offset 0. A
    // reader that ignored the slot's offset would return the wrong bytes.
    UFunction* getter = E::FunctionBuilder(Probe, u"GetLocation").param(E::Prop::Int(u"Index")).ret(E::Prop::Struct(u"", E::vector_struct())).finish();
    std::vector<std::uint8_t> block(getter->GetParmsSize(), 0);
    FProperty* ret = getter->GetReturnProperty();
    // Copies as many bytes as the slot holds, not the full 24 of the holder, which would overrun
    // the block when the engine uses floats.
    std::memcpy(block.data() + ret->GetOffset_Internal(), v.bytes.data(), static_cast<std::size_t>(ret->GetSize()));
    auto read = read_vector_return_value(getter, block.data());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->y, 2.0);
    // One component that is not a number makes the reader reject the whole vector, even though x
    // and z are fine.
    EngineVector bad = make_engine_vector(1, std::nan(""), 3);
    std::memcpy(block.data() + ret->GetOffset_Internal(), bad.bytes.data(), static_cast<std::size_t>(ret->GetSize()));
    EXPECT_FALSE(read_vector_return_value(getter, block.data()).has_value());
}

// One version on each side of 5.0 runs both branches of the width check.
INSTANTIATE_TEST_SUITE_P(Versions, EngineVectors, ::testing::Values(std::pair{4, 27}, std::pair{5, 1}));

TEST(EngineAngles, WrapAndInterpolate) {
    struct Case {
        double in, out;
    };
    // Both ends of the range are kept and not merged: 540 - 360 gives 180, while -540 + 360 gives
    // -180. Just past an end the sign flips, so 181 becomes -179 and -190 becomes 170.
    for (const Case& c : {Case{540, 180}, Case{-540, -180}, Case{181, -179}, Case{180, 180}, Case{-180, -180}, Case{720, 0}, Case{-190, 170}}) {
        EXPECT_EQ(normalize_angle_degrees(c.in), c.out) << c.in;
    }
    EXPECT_TRUE(std::isnan(normalize_angle_degrees(std::nan(""))));
    EXPECT_TRUE(std::isnan(normalize_angle_degrees(INFINITY)));
    double huge = normalize_angle_degrees(1e300);  // one remainder, no loop
    EXPECT_GE(huge, -180);
    EXPECT_LE(huge, 180);
    // The turn takes the short way round: -170 - 170 = -340 wraps to 20, half of it is 10, and 170
    // + 10 = 180. Plain interpolation would give 0, the opposite direction.
    EXPECT_EQ(lerp_angle_degrees(170, -170, 0.5), 180);
    EXPECT_EQ(lerp_angle_degrees(170, -170, 0), 170);
    // The same happens across zero: the difference of -340 wraps to 20, and 350 + 10 = 360 wraps
    // to 0.
    EXPECT_EQ(lerp_angle_degrees(350, 10, 0.5), 0);
    // The difference of 2e308 does not fit in a double and becomes infinite. Either NaN or an
    // angle within the range is accepted, but not a number outside it.
    double far = lerp_angle_degrees(-1e308, 1e308, 0.5);
    EXPECT_TRUE(std::isnan(far) || (far >= -180 && far <= 180));
}

}  // namespace
