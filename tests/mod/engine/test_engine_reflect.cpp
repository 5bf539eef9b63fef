// Guarded raw access: layout guards, engine containers walked by offset and checked against the
// engine's own readers, bool fields, getters that must not read outside their block, event
// arguments and the log text helpers.
#include <cmath>
#include <cstring>
#include <limits>

#include "engine_fixture.hpp"
#include "mod/engine/engine_calls.hpp"
#include "mod/engine/engine_containers.hpp"
#include "mod/engine/engine_log_text.hpp"
#include "mod/engine/engine_objects.hpp"
#include "mod/engine/engine_properties.hpp"
#include "mod/engine/engine_reflect_readers.hpp"

using namespace VekTest;
using namespace VekMP;

namespace {

// Checks the code that reaches into engine memory by computed offsets: buffer guards, hashed maps,
// arrays, bit field bools, function calls through parameter blocks, and the helpers that turn
// values into log text. Most container tests let the mod write into storage owned by an engine
// object and then read it back with the engine's own helper, so the two must agree on layout, hash
// and allocator. Other tests build a class or function with one property out of place and expect a
// refusal. Call counters and preset bytes show whether a refusal came before the call or the read.
class EngineReflect : public ::testing::Test, public EngineFixture {
protected:
    void SetUp() override { boot(); }
    // The view is copied into a string because a view need not end in a terminator. The tests use
    // the result directly, so the name has to exist on Probe.
    FProperty* prop(std::u16string_view name) { return Probe->FindPropertyByName(FName(std::u16string(name))); }
};

TEST_F(EngineReflect, LayoutGuardsRefuseStaticArraysAndOversizedProperties) {
    UClass* odd = E::ClassBuilder(u"/Script/Test.Odd", nullptr)
                      .add(E::Prop::Dim(E::Prop::Int(u"Pair"), 2))
                      .add(E::Prop::Int(u"Single"))
                      .finish();
    FProperty* pair = odd->FindPropertyByName(FName(u"Pair"));
    FProperty* single = odd->FindPropertyByName(FName(u"Single"));
    // The two ints fit in the class, but the guard vouches for single values, so an array is
    // refused even with its bytes inside.
    EXPECT_FALSE(property_fits_in_buffer(pair, odd->GetPropertiesSize()));  // static array, bytes inside
    // Single ends at its offset plus 4: a buffer of that size is enough, and one byte less cuts
    // off the value.
    EXPECT_TRUE(property_fits_in_buffer(single, single->GetOffset_Internal() + 4));
    EXPECT_FALSE(property_fits_in_buffer(single, single->GetOffset_Internal() + 3));
    EXPECT_FALSE(property_fits_in_buffer(single, 0));
    EXPECT_FALSE(property_fits_in_buffer(single, 65537));
    EXPECT_FALSE(property_fits_in_buffer(nullptr, 64));
    UScriptStruct* first = E::StructBuilder(u"/Script/Test.First").add(E::Prop::Int(u"Only")).finish();
    FProperty* only = first->FindPropertyByName(FName(u"Only"));
    // At offset 0 the end of the property is simply its size, which makes 4 the exact fit below.
    ASSERT_EQ(only->GetOffset_Internal(), 0);
    EXPECT_TRUE(property_fits_in_buffer(only, 4));
    // The largest buffer size accepted. 65537 is refused above although the property fits in it,
    // so the limit concerns the buffer and not the property.
    EXPECT_TRUE(property_fits_in_buffer(only, 65536));

    UFunction* fn = E::FunctionBuilder(Probe, u"TakeInt").param(E::Prop::Int(u"Value")).finish();
    FProperty* value = fn->FindPropertyByName(FName(u"Value"));
    EXPECT_TRUE(property_fits_in_function_params(value, fn));
    // The property keeps its offset and size while the function now claims an empty block, so the
    // guard has to follow the function's recorded size.
    fn->SetParmsSize(0);
    EXPECT_FALSE(property_fits_in_function_params(value, fn));
    EXPECT_FALSE(property_fits_in_function_params(value, nullptr));
}

// Layouts no engine lays out but a corrupt or foreign property can report: each is refused though
// its end lies inside the block.
TEST_F(EngineReflect, LayoutGuardsRefuseNegativeOffsetsEmptyPropertiesAndShortBlocks) {
    E::ClassBuilder builder(u"/Script/Test.Skewed", nullptr);
    // A 4-byte int at offset -4 ends at 0, inside any block, so a guard that looked only at the
    // end would accept a read in front of the buffer.
    FProperty* back = builder.get()->AddPropertyAt(E::make_property(E::Prop::Int(u"Back")), -4);
    UScriptStruct* empty = E::StructBuilder(u"/Script/Test.Nothing").finish();
    builder.add(E::Prop::Struct(u"Nothing", empty));
    UClass* skewed = builder.finish();
    FProperty* nothing = skewed->FindPropertyByName(FName(u"Nothing"));
    ASSERT_EQ(back->GetOffset_Internal(), -4);
    EXPECT_FALSE(property_fits_in_buffer(back, 64)) << "negative offset";
    // If the builder ever gave an empty struct some size, the case would no longer be tested. The
    // other branch makes that a failure instead of a silent pass.
    if (nothing != nullptr && nothing->GetSize() == 0) {
        EXPECT_FALSE(property_fits_in_buffer(nothing, 64)) << "size 0";
    } else {
        ADD_FAILURE() << "an empty struct property has no size 0 here";
    }

    UFunction* pair = E::FunctionBuilder(Probe, u"TakePair").param(E::Prop::Dim(E::Prop::Int(u"Pair"), 2)).finish();
    EXPECT_FALSE(property_fits_in_function_params(pair->FindPropertyByName(FName(u"Pair")), pair)) << "static array";
    UFunction* one = E::FunctionBuilder(Probe, u"TakeOne").param(E::Prop::Int(u"Value")).finish();
    FProperty* value = one->FindPropertyByName(FName(u"Value"));
    // The int covers bytes 0 to 3, so a block of 2 holds its start but not its end, while a block
    // of 4 is the exact fit.
    one->SetParmsSize(2);
    EXPECT_FALSE(property_fits_in_function_params(value, one)) << "starts inside the block but ends past it";
    one->SetParmsSize(4);
    EXPECT_TRUE(property_fits_in_function_params(value, one));
}

// The mod fills an engine map of strings and an array of object pointers by offset; the engine's
// own helpers read back what the mod wrote.
TEST_F(EngineReflect, ContainersWrittenByOffsetReadBackThroughTheEngine) {
    UObject* o = make();
    auto* scores = CastField<FMapProperty>(prop(u"Scores"));
    auto* notes = CastField<FMapProperty>(prop(u"Notes"));
    for (auto* map : {scores, notes}) {
        // The engine's own layout is the reference. The mod works out the same offsets from sizes
        // and alignments alone, and one wrong offset would corrupt keys or links.
        const FScriptMapLayout& engine = map->GetMapLayout();
        SetElementLayout mine = compute_set_element_layout(map->GetKeyProp()->GetSize(), map->GetKeyProp()->GetMinAlignment(),
                                                           map->GetValueProp()->GetSize(), map->GetValueProp()->GetMinAlignment());
        EXPECT_EQ(mine.value_offset, engine.ValueOffset);
        EXPECT_EQ(mine.hash_next_offset, engine.SetLayout.HashNextIdOffset);
        EXPECT_EQ(mine.hash_index_offset, engine.SetLayout.HashIndexOffset);
        EXPECT_EQ(mine.sparse_element_size, engine.SetLayout.Size);
    }

    // int -> int map through the hashed-set helper with the engine's own hash.
    auto* storage = scores->ContainerPtrToValuePtr<FScriptMap>(o);
    FScriptMapHelper engine_map(scores, storage);
    const HashedSetLayout layout = make_hashed_map_layout(4, 4, 4, 4);
    // The engine later looks keys up in the buckets the mod filled, so both must use the same
    // hash. With another one the element would exist but not be found.
    auto hash = [&](const void* key) { return scores->GetKeyProp()->GetValueTypeHash(key); };
    // The key lies at the start of the element, so its first 4 bytes are compared.
    auto equal = [](const void* key, const void* element) { return std::memcmp(key, element, 4) == 0; };
    // Construction fills in the key alone. The caller stores the value through the returned
    // pointer.
    auto construct = [](void* element, const void* key) { std::memcpy(element, key, 4); };
    for (int32 key = 0; key < 3; ++key) *static_cast<int32*>(add_to_hashed_set(storage, &key, layout, hash, equal, construct)) = key * 10;
    // Up to three elements share a single bucket, so lookups at this stage walk one chain.
    EXPECT_EQ(storage->Pairs.HashSize, 1);
    int32 fourth = 3;
    *static_cast<int32*>(add_to_hashed_set(storage, &fourth, layout, hash, equal, construct)) = 30;
    // The engine's rule for 4 elements gives 4 / 2 + 8 = 10 buckets, rounded up to the power of
    // two 16.
    EXPECT_EQ(storage->Pairs.HashSize, 16);  // the 4th element rehashes
    int32 again = 1;
    // An existing key returns its stored value, 10 for key 1, and adds nothing. That is why the
    // count below is 4 and not 5.
    EXPECT_EQ(*static_cast<int32*>(add_to_hashed_set(storage, &again, layout, hash, equal, construct)), 10);
    EXPECT_EQ(engine_map.Num(), 4);
    for (int32 key = 0; key < 4; ++key) {
        // The engine searches by hash, so finding each key shows that the rehash linked the old
        // elements into the new buckets as well.
        ASSERT_NE(engine_map.FindValueFromKey(&key), nullptr) << key;
        EXPECT_EQ(*reinterpret_cast<int32*>(engine_map.FindValueFromKey(&key)), key * 10);
    }
    int32 removed = 2;
    ASSERT_TRUE(engine_map.RemovePair(&removed));
    // Index 2 was freed a moment ago, 4 is just past the four slots in use, and -1 is no index.
    // Each must be rejected before its element is read.
    EXPECT_FALSE(is_sparse_index_allocated(storage->Pairs.Elements, 2));
    EXPECT_FALSE(is_sparse_index_allocated(storage->Pairs.Elements, 4));
    EXPECT_FALSE(is_sparse_index_allocated(storage->Pairs.Elements, -1));
    int32 fresh = 9;
    add_to_hashed_set(storage, &fresh, layout, hash, equal, construct);
    EXPECT_EQ(engine_map.FindMapIndexWithKey(&fresh), 2);  // the free slot is reused first
    EXPECT_TRUE(is_sparse_index_allocated(storage->Pairs.Elements, 2));

    // Array of object pointers: emptied and regrown through the allocator.
    auto* items = CastField<FArrayProperty>(prop(u"Items"));
    auto* array = items->ContainerPtrToValuePtr<FScriptArray>(o);
    UObject* a = make(Item);
    UObject* b = make(Item);
    // The typed array is a second view of the same header, so a change made through one view shows
    // in the other.
    auto& typed = *reinterpret_cast<TArray<UObject*>*>(array);
    typed.Add(a);
    typed.Add(b);
    typed.Add(a);
    ASSERT_EQ(array->ArrayNum, 3);
    // The array holds 3 pointers, and cutting it to 1 would drop two of them, so the request is
    // refused and the storage stays as it was.
    EXPECT_FALSE(resize_pointer_array(*array, 1));  // never below the count
    EXPECT_TRUE(resize_pointer_array(*array, 5));
    // Five pointers take 40 bytes, which rounds up to 48, so there is room for at least 6.
    EXPECT_GE(array->ArrayMax, 5);
    EXPECT_EQ(array->ArrayMax % 2, 0);  // quantized to whole allocator granules of 16 bytes
    // Regrowing may move the storage, so the old elements must have been carried over.
    EXPECT_EQ(typed[0], a);
    EXPECT_EQ(typed[1], b);
    // The count has to be cleared first, because the resize refuses a capacity below it.
    array->ArrayNum = 0;
    EXPECT_TRUE(resize_pointer_array(*array, 0));
    EXPECT_EQ(array->Data, nullptr);
    EXPECT_EQ(array->ArrayMax, 0);
    // Memory is passed between the mod and the engine here, so both have to use the engine's
    // allocator for growing and freeing.
    typed.Add(a);  // the engine grows it again from nothing
    EXPECT_EQ(typed.Num(), 1);
    E::collect_garbage();  // the engine walks the array it shares with the mod
}

// The array readers: the count, and an element by index at its stride; an empty array has no
// element at any index (its data pointer may still hold storage).
TEST_F(EngineReflect, ScriptArrayElementsByStride) {
    FScriptArray array;
    // The accessor pairs the array with a stride of 12 bytes, as the untyped array does not record
    // how large its elements are.
    const ScriptArrayAccessor accessor{&array, 12};
    EXPECT_EQ(script_array_num(accessor), 0);
    EXPECT_EQ(script_array_element(accessor, 0), nullptr);
    // Room for four elements, but the count stays 0. Judging by the data pointer alone would hand
    // out unused storage.
    array.Reserve(4, 12);
    EXPECT_EQ(script_array_element(accessor, 0), nullptr) << "storage but no element";
    array.Add(3, 12);
    EXPECT_EQ(script_array_num(accessor), 3);
    const auto* base = static_cast<const std::uint8_t*>(array.GetData());
    EXPECT_EQ(script_array_element(accessor, 0), base);
    // Index 2 at a stride of 12 lies 24 bytes from the start.
    EXPECT_EQ(script_array_element(accessor, 2), base + 24);
    array.Empty();
    EXPECT_EQ(script_array_element(accessor, 0), nullptr);
}

TEST_F(EngineReflect, SetElementLayoutRule) {
    // The value follows the key at its own alignment, and the pair is rounded up before the two
    // 4-byte links. With a 4-byte key and a 1-byte value the pair ends at 5 and is rounded to 8,
    // so the links lie at 8 and 12 and the element is 16 bytes. A pair of single bytes ends at 2
    // and is rounded to 4 for the links.
    struct Case {
        int32 key_size, key_align, value_size, value_align, value_offset, next, index, size, sparse_align, sparse_size;
    } cases[] = {{16, 8, 16, 8, 16, 32, 36, 40, 8, 40}, {4, 4, 1, 1, 4, 8, 12, 16, 4, 16}, {1, 1, 1, 1, 1, 4, 8, 12, 4, 12},
                 {8, -1, 4, 4, 8, 12, 16, 20, 4, 20}};
    // The row with a key alignment of -1 must still give a sensible layout: the value at 8, the
    // links at 12 and 16, and a size of 20 aligned to 4.
    for (const auto& c : cases) {
        SetElementLayout l = compute_set_element_layout(c.key_size, c.key_align, c.value_size, c.value_align);
        EXPECT_EQ(l.value_offset, c.value_offset);
        EXPECT_EQ(l.hash_next_offset, c.next);
        EXPECT_EQ(l.hash_index_offset, c.index);
        EXPECT_EQ(l.element_size, c.size);
        EXPECT_EQ(l.sparse_alignment, c.sparse_align);
        EXPECT_EQ(l.sparse_element_size, c.sparse_size);
    }
}

TEST_F(EngineReflect, BitfieldBoolsReadAndWriteOnlyTheirBit) {
    UObject* o = make();
    auto* second = CastField<FBoolProperty>(prop(u"bSecond"));
    uint8* field = static_cast<uint8*>(second->ContainerPtrToValuePtr<void>(o));
    *field = static_cast<uint8>(~second->GetFieldMask());
    // First the other bits are set and this one is clear, then the reverse. A reader that tested
    // the whole byte for non-zero would fail in both rounds.
    EXPECT_EQ(read_bool_property(o, u"bSecond"), false);
    EXPECT_EQ(read_bool_property(o, u"bFirst"), true);
    *field = second->GetFieldMask();
    EXPECT_EQ(read_bool_property(o, u"bSecond"), true);
    EXPECT_EQ(read_bool_property(o, u"bFirst"), false);
    EXPECT_FALSE(read_bool_property(o, u"Count").has_value());
    EXPECT_FALSE(read_bool_property(o, u"Missing").has_value());

    // The function bodies count their runs, so a refused call can be told from one that ran and
    // merely reported failure.
    int calls = 0;
    bool seen = false;
    // bValue is the second parameter here, so the setter has to find it by name and not write to
    // the start of the block.
    E::FunctionBuilder(Probe, u"SetFlag")
        .param(E::Prop::Bool(u"bOther"))
        .param(E::Prop::Bool(u"bValue"))
        .body([&](UObject*, E::Parms& p) {
            ++calls;
            seen = p.get_bool(u"bValue");
        })
        .finish();
    // The parameter has the right name but is an int, so a match by name alone is not enough.
    E::FunctionBuilder(Probe, u"SetCount").param(E::Prop::Int(u"bValue")).body([&](UObject*, E::Parms&) { ++calls; }).finish();
    UFunction* huge = E::FunctionBuilder(Probe, u"SetHuge").param(E::Prop::Bool(u"bValue")).body([&](UObject*, E::Parms&) { ++calls; }).finish();
    // The one bool would fit easily. Just the recorded block size goes over the limit, and that
    // must be enough to refuse the call.
    huge->SetParmsSize(8193);
    // Parameter blocks of 8192 and 8193 bytes: only the first is called.
    E::FunctionBuilder(Probe, u"SetFull").param(E::Prop::Dim(E::Prop::Byte(u"Pad"), 8191)).param(E::Prop::Bool(u"bValue")).body([&](UObject*, E::Parms&) { ++calls; }).finish();
    // 8192 bytes of padding and one bool make 8193 bytes, one more than SetFull's 8191 + 1 = 8192.
    E::FunctionBuilder(Probe, u"SetOver").param(E::Prop::Dim(E::Prop::Byte(u"Pad"), 8192)).param(E::Prop::Bool(u"bValue")).body([&](UObject*, E::Parms&) { ++calls; }).finish();
    EXPECT_TRUE(call_bool_setter_ufunction(o, u"SetFlag", u"bValue", true));
    EXPECT_TRUE(seen);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(call_bool_setter_ufunction(o, u"SetFlag", u"bMissing", true));
    EXPECT_FALSE(call_bool_setter_ufunction(o, u"SetCount", u"bValue", true));
    EXPECT_FALSE(call_bool_setter_ufunction(o, u"SetHuge", u"bValue", true));
    EXPECT_FALSE(call_bool_setter_ufunction(o, u"SetOver", u"bValue", true));
    // Still one run after four refusals, so each was decided before the function was entered.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(call_bool_setter_ufunction(o, u"SetFull", u"bValue", true));
    EXPECT_EQ(calls, 2);
    calls = 1;
    EXPECT_FALSE(call_bool_setter_ufunction(o, u"Nothing", u"bValue", true));
    EXPECT_FALSE(call_bool_setter_ufunction(nullptr, u"SetFlag", u"bValue", true));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(call_bool_setter_ufunction(o, u"SetFlag", u"bValue", false));
    EXPECT_FALSE(seen);
    // A call the game raises an error in is a failure.
    UFunction* set_flag = o->GetFunctionByNameInChain(u"SetFlag");
    // The engine call now raises an error. The setter must catch it and return false, not let it
    // pass into the caller.
    set_flag->SetFailureMode(EFunctionFailure::Throw);
    EXPECT_FALSE(call_bool_setter_ufunction(o, u"SetFlag", u"bValue", true));
    set_flag->SetFailureMode(EFunctionFailure::None);

    // A bit of a 32-bit bit field in the field's second byte (bit 9), and a bool whose byte lies
    // past its one-byte field (a layout that is not the game's: read as absent).
    E::ClassBuilder builder(u"/Script/Test.WideBits", nullptr);
    // These two properties supply the storage. The bools added below are laid over them at chosen
    // offsets.
    builder.add(E::Prop::Int(u"Word")).add(E::Prop::Byte(u"Small"));
    UClass* wide = builder.get();
    const int32 word = wide->FindPropertyByName(FName(u"Word"))->GetOffset_Internal();
    const int32 small = wide->FindPropertyByName(FName(u"Small"))->GetOffset_Internal();
    // The numbers are field size, byte offset, byte mask and field mask. Byte 1 with mask 0x02 is
    // bit 8 + 1 = 9 of the word.
    wide->AddPropertyAt(new FBoolProperty(FName(u"bNinth"), 4, 1, 0x02, 0x02), word, CPF_Edit);
    // The same mask in byte 0, so a reader that ignored the byte offset would confuse it with
    // bNinth.
    wide->AddPropertyAt(new FBoolProperty(FName(u"bLow"), 4, 0, 0x02, 0x02), word, CPF_Edit);
    // The field is one byte long but the bool claims byte 3, so reading it would touch memory that
    // belongs to something else.
    wide->AddPropertyAt(new FBoolProperty(FName(u"bBroken"), 1, 3, 0x01, 0x01), small, CPF_Edit);
    builder.finish();
    UObject* bits = NewObject<UObject>(E::find_or_create_package(u"/Game/BitTest"), wide);
    uint8* bytes = reinterpret_cast<uint8*>(bits) + word;
    bytes[0] = 0;
    bytes[1] = 0x02;
    bytes[3] = 0x01;  // what a read past bBroken's field would see
    EXPECT_EQ(read_bool_property(bits, u"bNinth"), true);
    EXPECT_EQ(read_bool_property(bits, u"bLow"), false);
    // The two bytes swap roles, so each bool is seen both set and clear while the other has the
    // opposite value.
    bytes[0] = 0x02;
    bytes[1] = 0;
    EXPECT_EQ(read_bool_property(bits, u"bNinth"), false);
    EXPECT_EQ(read_bool_property(bits, u"bLow"), true);
    // The byte bBroken points at is filled with ones. A reader that followed the offset would
    // answer true, so an absent result shows that it did not.
    reinterpret_cast<uint8*>(bits)[small + 3] = 0xFF;
    EXPECT_FALSE(read_bool_property(bits, u"bBroken").has_value());
}

TEST_F(EngineReflect, GettersReportMismatchesAsAbsent) {
    UObject* o = make();
    // The getter returns its own input, so the test picks the result by picking the handle.
    UFunction* stack = E::FunctionBuilder(Probe, u"GetStackCount")
                           .param(E::Prop::Int64(u"ActiveHandle"))
                           .ret(E::Prop::Int(u""))
                           .body([](UObject*, E::Parms& p) { p.set<int32>(u"ReturnValue", static_cast<int32>(p.get<int64>(u"ActiveHandle"))); })
                           .finish();
    UFunction* wide = E::FunctionBuilder(Probe, u"GetWide").param(E::Prop::Int64(u"ActiveHandle")).ret(E::Prop::Int64(u"")).finish();
    // The call carries the object, the function, the block size, the input property with its size,
    // and the return property. The cases below spoil one of these at a time.
    Int32GetterCall call{o, stack, stack->GetParmsSize(), stack->FindPropertyByName(FName(u"ActiveHandle")), 8,
                         stack->FindPropertyByName(FName(u"ReturnValue"))};
    int64 handle = 7;
    EXPECT_EQ(call_int32_getter(call, &handle), 7);
    handle = -3;
    // The function does run and returns -3, but a negative number is reported as no value.
    EXPECT_FALSE(call_int32_getter(call, &handle).has_value());
    Int32GetterCall short_input = call;
    short_input.input_size = 16;  // more bytes than the input property holds
    EXPECT_FALSE(call_int32_getter(short_input, &handle).has_value());
    Int32GetterCall small_block = call;
    // Eight bytes hold the handle but leave no room for the return value behind it, so the call
    // must not be made with this block.
    small_block.block_size = 8;
    EXPECT_FALSE(call_int32_getter(small_block, &handle).has_value());
    Int32GetterCall wide_return{o, wide, wide->GetParmsSize(), wide->FindPropertyByName(FName(u"ActiveHandle")), 8,
                                wide->FindPropertyByName(FName(u"ReturnValue"))};
    // The function returns 64 bits. Reading that as an int32 would cut it, so the mismatch has to
    // come back as no value and not as an error.
    EXPECT_NO_THROW(EXPECT_FALSE(call_int32_getter(wide_return, &handle).has_value()));
    stack->SetFailureMode(EFunctionFailure::Throw);  // the block keeps its zeroed return slot
    // The zero left in the return slot would look like a real count of 0, so the failure has to be
    // noted apart from the contents of the block.
    EXPECT_FALSE(call_int32_getter(call, &handle).has_value()) << "a failed call reads nothing";
    stack->SetFailureMode(EFunctionFailure::None);

    // The body captures this by reference, so changing it changes the next result. 4 is accepted
    // and 5 is not, which fixes the upper end of the range.
    uint8 weather = 5;
    E::FunctionBuilder(Probe, u"GetWeather").ret(E::Prop::Byte(u"")).body([&](UObject*, E::Parms& p) { p.set<uint8>(u"ReturnValue", weather); }).finish();
    EXPECT_FALSE(read_enum_function_result(o, u"GetWeather").has_value());
    weather = 4;
    EXPECT_EQ(read_enum_function_result(o, u"GetWeather"), 4);
    EXPECT_FALSE(read_enum_function_result(o, u"NoSuchGetter").has_value());
    E::FunctionBuilder wide_enum(Probe, u"GetWideWeather");
    // Eight 8-byte parameters fill 64 bytes, so the returned byte takes the block past the limit.
    // Its value 2 would be in range, which leaves the size as the reason for refusing.
    for (int i = 0; i < 8; ++i) wide_enum.param(E::Prop::Int64(u"Pad" + std::u16string(1, static_cast<char16_t>(u'a' + i))));
    UFunction* wide_weather = wide_enum.ret(E::Prop::Byte(u"")).body([](UObject*, E::Parms& p) { p.set<uint8>(u"ReturnValue", 2); }).finish();
    ASSERT_GT(wide_weather->GetParmsSize(), 64);
    EXPECT_FALSE(read_enum_function_result(o, u"GetWideWeather").has_value()) << "a block above 64 bytes is not called";

    UScriptStruct* info = E::StructBuilder(u"/Script/Test.MontageInfo").add(E::Prop::Int(u"Count")).add(E::Prop::Byte(u"PlayInstanceId")).finish();
    std::vector<uint8> instance(info->GetPropertiesSize(), 0);
    instance[info->FindPropertyByName(FName(u"PlayInstanceId"))->GetOffset_Internal()] = 42;
    // A reader that ignored the property's kind would return this 9. The expected 0 also means
    // "not available", so a caller cannot tell it from a stored 0.
    instance[info->FindPropertyByName(FName(u"Count"))->GetOffset_Internal()] = 9;  // an int's first byte
    EXPECT_EQ(read_montage_info_byte(info, instance.data(), u"PlayInstanceId"), 42);
    EXPECT_EQ(read_montage_info_byte(info, instance.data(), u"Count"), 0);
    EXPECT_EQ(read_montage_info_byte(nullptr, instance.data(), u"PlayInstanceId"), 0);
}

TEST_F(EngineReflect, ValuesEventArgumentsAndColour) {
    // 2^63 is exact as a double and one more than the largest int64, so converting it would
    // overflow. Its negative is exactly the smallest int64 and must pass.
    const double two63 = 9223372036854775808.0;
    struct Case {
        ScriptValue value;
        std::optional<std::int64_t> expected;
    } cases[] = {{std::int64_t{-5}, -5}, {2.0, 2}, {2.5, std::nullopt}, {INFINITY, std::nullopt}, {NAN, std::nullopt},
                 {true, std::nullopt}, {std::string("7"), std::nullopt}, {two63, std::nullopt}, {-two63, INT64_MIN},
                 {1e300, std::nullopt}};
    // A double counts as an integer only if it is finite, whole and in range: 2.0 gives 2, 2.5
    // gives nothing. Bools and numeric strings are not converted.
    for (const auto& c : cases) EXPECT_EQ(event_arg_integer({c.value}, 0), c.expected);
    EXPECT_FALSE(event_arg_integer({}, 0).has_value());
    EXPECT_EQ(event_arg_bool({true}, 0), true);
    // The check is strict in this direction too: an integer 1 is not taken for true.
    EXPECT_FALSE(event_arg_bool({std::int64_t{1}}, 0).has_value());
    EXPECT_FALSE(event_arg_bool({true}, 1).has_value());

    // The limit of one million is inclusive for both signs. The next line goes just past it.
    EXPECT_TRUE(is_finite_bounded_vector(1000000, -1000000, 0));
    EXPECT_FALSE(is_finite_bounded_vector(1000000.000001, 0, 0));
    EXPECT_FALSE(is_finite_bounded_vector(0, INFINITY, 0));
    EXPECT_FALSE(is_finite_bounded_vector(0, 0, NAN));
    EXPECT_FLOAT_EQ(srgb_byte_to_linear(0), 0.0f);
    EXPECT_FLOAT_EQ(srgb_byte_to_linear(255), 1.0f);
    // 0x10A keeps its low byte 10, and 10 / 255 is about 0.039, below the sRGB curve's bend near
    // 0.04, so the result is that number divided by 12.92.
    EXPECT_FLOAT_EQ(srgb_byte_to_linear(0x10A), 10.0f / 255.0f / 12.92f);  // low byte 10, linear segment
    EXPECT_EQ(load_object_by_narrow_path(""), nullptr);

    UObject* o = make();
    fields(o).set<UObject*>(u"Target", make(Item));
    EXPECT_NE(find_object_property_live(o, u"Target"), nullptr);
    EXPECT_EQ(find_object_property_live(o, u"Count"), nullptr);
    UObject* doomed = make(Item);
    fields(o).set<UObject*>(u"Target", doomed);
    // The object is marked but not yet collected, so the stored pointer is not null and only a
    // liveness check can refuse it.
    doomed->MarkAsGarbage();
    EXPECT_EQ(find_object_property_live(o, u"Target"), nullptr) << "a value that is no longer live";
}

// A remembered object still counts only while its handle resolves to it, it lives and its full
// name is the remembered one: a reused slot under the same full name does not match.
TEST_F(EngineReflect, HandleAndNameMatchTheRememberedObject) {
    UObject* first = make(nullptr, u"Kept");
    const WeakObjectHandle handle = make_weak_object_handle(first);
    // The name is copied while the object lives, as it cannot be asked for after the collection.
    const std::u16string name = first->GetFullName();
    EXPECT_TRUE(object_handle_matches_name(first, handle, name));
    EXPECT_FALSE(object_handle_matches_name(first, handle, u""));
    EXPECT_FALSE(object_handle_matches_name(first, handle, u"Probe /Game/Test.Other"));
    // The object and its name are right here, so the zero handle alone must cause the refusal.
    EXPECT_FALSE(object_handle_matches_name(first, 0, name));
    first->MarkAsGarbage();
    E::collect_garbage();
    // Made under the old name right after the collection, so that it takes the freed slot. Index
    // and name then match the first object, and the serial in the handle is what tells them apart.
    UObject* second = make(nullptr, u"Kept");
    ASSERT_EQ(second->GetInternalIndex(), first->GetInternalIndex());
    ASSERT_EQ(second->GetFullName(), name);
    EXPECT_FALSE(object_handle_matches_name(second, handle, name)) << "a reused slot has a new serial";
    EXPECT_TRUE(object_handle_matches_name(second, make_weak_object_handle(second), name));
    UObject* other = make(nullptr, u"Other");
    // The name passed is the object's own correct one, so a check by name alone would accept it.
    EXPECT_FALSE(object_handle_matches_name(other, make_weak_object_handle(second), other->GetFullName()))
        << "the handle names another object";
}

TEST_F(EngineReflect, QuotedLogValue) {
    // Line breaks become spaces so that an entry stays on one line, and quotes and backslashes are
    // escaped so that the value's end can be found.
    EXPECT_EQ(quote_log_value(u"a\nb\"c\\d\r"), u"\"a b\\\"c\\\\d \"");
    EXPECT_EQ(quote_log_value(u""), u"\"\"");
}

// The log text helpers of the dumps: an object's name with its markers, optional numbers and
// vectors written as null, and UTF-8 widened only when it is printable.
TEST_F(EngineReflect, LogTextHelpers) {
    UObject* o = make(nullptr, u"Named");
    EXPECT_EQ(object_full_name_or_marker(o), o->GetFullName());
    EXPECT_EQ(object_full_name_or_marker(nullptr), u"null");
    o->MarkAsGarbage();
    E::collect_garbage();
    // The pointer itself is still non-null, so the helper must ask whether the object is live
    // before it reads a name.
    EXPECT_EQ(object_full_name_or_marker(o), u"null") << "a destroyed object, not its stale name";

    // Zero is a real value and must not be mistaken for a missing one.
    EXPECT_EQ(format_optional_u8(0), u"0");
    EXPECT_EQ(format_optional_u8(255), u"255");
    EXPECT_EQ(format_optional_u8(std::nullopt), u"null");
    EXPECT_EQ(format_slot_for_log(-3), u"-3");
    EXPECT_EQ(format_slot_for_log(std::nullopt), u"null");
    EXPECT_EQ(format_optional_double(2.5), u"2.5");
    // Numbers are written with six significant digits, which is also why 1234567 appears below as
    // 1.23457e+06.
    EXPECT_EQ(format_optional_double(1.0 / 3.0), u"0.333333");
    EXPECT_EQ(format_optional_double(std::nullopt), u"null");
    // JSON cannot express NaN or infinity, so they are written as null to keep the line parseable.
    EXPECT_EQ(format_optional_double(std::numeric_limits<double>::quiet_NaN()), u"null");

    EXPECT_EQ(vector_to_json(std::nullopt), u"null");
    UObject* p = make();
    fields(p).set_vector(u"Location", {1.0, 2.5, -3.0});
    EXPECT_EQ(vector_to_json(read_vector3d_property(p, u"Location")), u"{\"x\":1,\"y\":2.5,\"z\":-3}");
    // A single component that is not finite becomes null while the others keep their numbers.
    EXPECT_EQ(vector_to_json(Vector3d{1234567.0, 0.1, std::numeric_limits<double>::infinity()}), u"{\"x\":1.23457e+06,\"y\":0.1,\"z\":null}");

    // The two bytes C3 A4 form one character, so the widened text is one unit shorter than the
    // input.
    EXPECT_EQ(widen_utf8_text("Mikrofon (B\xc3\xa4r)"), u"Mikrofon (B\u00e4r)");
    EXPECT_EQ(widen_utf8_text(std::string(256, 'a')), std::u16string(256, u'a'));
    // One case for each reason to refuse: 257 bytes where 256 still pass, a control character,
    // DEL, bytes that are not UTF-8, a sequence cut short, and empty input. Each gives empty text,
    // so a caller cannot learn which it was.
    for (const std::string& refused : {std::string(257, 'a'), std::string("a\tb"), std::string("del\x7f"), std::string("\xff\xfe"),
                                       std::string("\xc3"), std::string()})
        EXPECT_EQ(widen_utf8_text(refused), u"") << refused.size();

    // An array element is described under its array's name and index.
    std::u16string text;
    std::vector<std::u16string> labels;
    // The callback stands in for the real formatter and records the label it is given, which is
    // all this test looks at.
    IndexedNameContext indexed{&text, nullptr, u"Modifiers", [&](std::u16string&, const void*, const UStruct*, std::u16string_view label) {
                                   labels.emplace_back(label);
                               }};
    const int element = 0;
    format_indexed_name(indexed, &element, 0);
    format_indexed_name(indexed, &element, 12);
    EXPECT_EQ(labels, (std::vector<std::u16string>{u"Modifiers[0]", u"Modifiers[12]"}));
}

// The pair layout of maps whose key and value differ in size and alignment is the engine's.
TEST_F(EngineReflect, PairLayoutsOfMixedKeysAndValues) {
    // Padding falls in different places here. A byte key before an int64 leaves 7 bytes before the
    // value at 8. An int64 before a byte leaves them after the value, so the pair is 16 bytes
    // either way. A byte before an int puts the value at 4 and makes the pair 8.
    UClass* mixed = E::ClassBuilder(u"/Script/Test.MixedMaps", nullptr)
                        .add(E::Prop::Map(u"ByteToLong", E::Prop::Byte(u""), E::Prop::Int64(u"")))
                        .add(E::Prop::Map(u"LongToByte", E::Prop::Int64(u""), E::Prop::Byte(u"")))
                        .add(E::Prop::Map(u"ByteToInt", E::Prop::Byte(u""), E::Prop::Int(u"")))
                        .finish();
    for (const char16_t* name : {u"ByteToLong", u"LongToByte", u"ByteToInt"}) {
        const auto* map = CastField<FMapProperty>(mixed->FindPropertyByNameInChain(FName(name)));
        ASSERT_NE(map, nullptr);
        const FScriptMapLayout& engine = map->GetMapLayout();
        const SetElementLayout mine = compute_set_element_layout(map->GetKeyProp()->GetSize(), map->GetKeyProp()->GetMinAlignment(),
                                                                 map->GetValueProp()->GetSize(), map->GetValueProp()->GetMinAlignment());
        // The names are plain ASCII, so copying them unit by unit into a narrow string is enough
        // to label a failure.
        const std::string what(name, name + std::char_traits<char16_t>::length(name));
        EXPECT_EQ(mine.value_offset, engine.ValueOffset) << what;
        EXPECT_EQ(mine.hash_next_offset, engine.SetLayout.HashNextIdOffset) << what;
        EXPECT_EQ(mine.hash_index_offset, engine.SetLayout.HashIndexOffset) << what;
        EXPECT_EQ(mine.sparse_element_size, engine.SetLayout.Size) << what;
    }
}

// A map filled through the hashed-set helper: storage for 4 at first, then the engine's growth
// (needed + 3/8 + 16); two freed slots are taken in the free list's order, one each.
TEST_F(EngineReflect, AHashedMapGrowsAndReusesEachFreedSlotOnce) {
    UObject* o = make();
    auto* scores = CastField<FMapProperty>(prop(u"Scores"));
    auto* storage = scores->ContainerPtrToValuePtr<FScriptMap>(o);
    FScriptMapHelper engine_map(scores, storage);
    const HashedSetLayout layout = make_hashed_map_layout(4, 4, 4, 4);
    // Key, value and the two links take 4 bytes each.
    ASSERT_EQ(layout.element_size, 16);
    auto hash = [&](const void* key) { return scores->GetKeyProp()->GetValueTypeHash(key); };
    auto equal = [](const void* key, const void* element) { return std::memcmp(key, element, 4) == 0; };
    auto construct = [](void* element, const void* key) { std::memcpy(element, key, 4); };
    const auto add = [&](int32 key) { *static_cast<int32*>(add_to_hashed_set(storage, &key, layout, hash, equal, construct)) = key * 10; };
    add(0);
    EXPECT_EQ(storage->Pairs.Elements.Data.ArrayMax, 4);
    for (int32 key = 1; key < 5; ++key) add(key);
    // The fifth element no longer fits, so 5 + 5 * 3 / 8 + 16 = 5 + 1 + 16 = 22 slots are
    // allocated. Growing in other steps than the engine would break this.
    EXPECT_EQ(storage->Pairs.Elements.Data.ArrayMax, 22);
    // The rebuilt buckets: each empty one says so, the others name an element.
    ASSERT_EQ(storage->Pairs.HashSize, 16);
    int empty = 0;
    for (int32 i = 0; i < storage->Pairs.HashSize; ++i) {
        const int32 first = storage->Pairs.Buckets()[i];
        EXPECT_TRUE(first == -1 || (first >= 0 && first < 5)) << i << ": " << first;
        empty += first == -1 ? 1 : 0;
    }
    // Five elements can occupy at most five of the 16 buckets, so at least 11 must hold -1. A
    // bucket left uninitialised would send a lookup to a random slot.
    EXPECT_GE(empty, 11);
    // The keys were added in order, so these removals free slots 1 and 3 and leave live elements
    // around them.
    for (int32 key : {1, 3}) ASSERT_TRUE(engine_map.RemovePair(&key));
    add(10);
    add(11);
    EXPECT_EQ(engine_map.Num(), 5);
    // ArrayNum counts slots, holes included. It would have grown to 6 if one of the two insertions
    // had missed a hole, and the same hole taken twice would have lost a key.
    EXPECT_EQ(storage->Pairs.Elements.Data.ArrayNum, 5) << "both freed slots taken, none added";
    for (int32 key : {0, 2, 4, 10, 11}) {
        ASSERT_NE(engine_map.FindValueFromKey(&key), nullptr) << key;
        EXPECT_EQ(*reinterpret_cast<int32*>(engine_map.FindValueFromKey(&key)), key * 10) << key;
    }
}

// Past 128 slots the allocation flags move out of line: every key stays found, and the bits past the
// count in the last word are zero, as the engine's word-wise iterators need.
TEST_F(EngineReflect, AHashedMapPast128SlotsKeepsItsSlackBitsZero) {
    UObject* o = make();
    auto* scores = CastField<FMapProperty>(prop(u"Scores"));
    auto* storage = scores->ContainerPtrToValuePtr<FScriptMap>(o);
    FScriptMapHelper engine_map(scores, storage);
    const HashedSetLayout layout = make_hashed_map_layout(4, 4, 4, 4);
    auto hash = [&](const void* key) { return scores->GetKeyProp()->GetValueTypeHash(key); };
    auto equal = [](const void* key, const void* element) { return std::memcmp(key, element, 4) == 0; };
    auto construct = [](void* element, const void* key) { std::memcpy(element, key, 4); };
    // 130 is two more than the 4 * 32 = 128 flags that fit inside the array, so the flags must
    // move to allocated memory on the way.
    for (int32 key = 0; key < 130; ++key) {
        auto* value = static_cast<int32*>(add_to_hashed_set(storage, &key, layout, hash, equal, construct));
        ASSERT_NE(value, nullptr) << key;
        *value = key * 10;
    }
    const FScriptBitArray& flags = storage->Pairs.Elements.AllocationFlags;
    ASSERT_EQ(flags.NumBits, 130);
    ASSERT_NE(flags.SecondaryData, nullptr);
    // Bits 128 and 129 are the first two of word 4, hence 0x3. The other 30 bits of that word are
    // slack and have to be cleared, since fresh memory may hold anything.
    EXPECT_EQ(flags.Words()[130 / 32], 0x3u) << "slack bits past the count are set";
    EXPECT_EQ(engine_map.Num(), 130);
    // The buckets are rebuilt several times on the way to 130 keys, so this also shows that no
    // element was lost in a rehash.
    for (int32 key = 0; key < 130; ++key) {
        ASSERT_NE(engine_map.FindValueFromKey(&key), nullptr) << key;
        EXPECT_EQ(*reinterpret_cast<int32*>(engine_map.FindValueFromKey(&key)), key * 10) << key;
    }
}

// A set bit past the allocation flags' count is no allocated slot; the one key whose hash comes
// out as 0 is hashed to 1.
TEST(EngineContainers, ABitPastTheCountAndAKeyHashingToZero) {
    FScriptSparseArray sparse;
    // Four bits are set but the count is 3, so index 3 looks allocated to code that reads the bit
    // without checking the count first.
    sparse.AllocationFlags.InlineData[0] = 0xFu;
    sparse.AllocationFlags.NumBits = 3;
    sparse.AllocationFlags.MaxBits = 128;
    EXPECT_TRUE(is_sparse_index_allocated(sparse, 2));
    EXPECT_FALSE(is_sparse_index_allocated(sparse, 3));
    const char zero[] = {'\x3d', '\x48', '\xf2', '\x00', '\xe2'};
    // The length is passed explicitly because one of the bytes is itself zero, where a terminated
    // string would end.
    EXPECT_EQ(hash_item_key_bytes(std::string_view(zero, sizeof zero)), 1u);
}

}  // namespace
