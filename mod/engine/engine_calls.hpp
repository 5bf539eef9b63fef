// Checked calls of engine script functions: the guarded call, contract calls with a declared
// parameter list, single-parameter lookups and writes, "ReturnValue" readers and engine vectors.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mod/engine/engine_properties.hpp"

namespace VekMP {

constexpr std::uint64_t kCpfParm = 0x80;
constexpr std::uint64_t kCpfOutParm = 0x100;
constexpr std::uint64_t kCpfReturnParm = 0x400;

// Where the engine layer writes its log lines; the mod object points them at its logs.
using EngineLogSink = std::function<void(std::u16string_view)>;
void set_main_log_sink(EngineLogSink sink);           // native-debug.log
void set_mount_spawn_log_sink(EngineLogSink sink);    // mount-spawn.log (contract rejections)
void set_mount_diagnostics_log_sink(EngineLogSink sink);
void write_engine_main_log(std::u16string_view text);
// Through the main log's fold, keyed by the line itself: a line a flood repeats is written at most
// once a second, with the count of those left out.
void write_engine_main_log_folded(std::u16string_view text);
void write_engine_mount_spawn_log(std::u16string_view text);
void write_engine_mount_diagnostics_log(std::u16string_view text);

enum ParameterKind : std::int32_t {
    kParamObject = 0,
    kParamClass = 1,
    kParamBool = 2,
    kParamStruct = 3,
    kParamInt64 = 4,
    kParamFloat = 5,
    kParamInt32 = 6,
    kParamOther = 7,
};

// Kind code of a property: tested as class, object, int64, int32, bool, float, struct.
std::int32_t parameter_kind(const RC::Unreal::FProperty* property);

struct ParameterContract {
    const char16_t* name = nullptr;
    std::size_t name_length = 0;
    std::int32_t kind = kParamOther;
    std::int32_t size = 0;
    bool is_return = false;
};

struct FoundParameter {
    std::u16string name;
    std::int32_t kind = kParamOther;
    std::int32_t offset = 0;
    std::int32_t size = 0;
    std::int32_t array_dim = 0;
    bool is_return = false;
};

struct ContractCall {
    RC::Unreal::UObject* target = nullptr;
    RC::Unreal::UFunction* function = nullptr;
    alignas(16) std::array<std::uint8_t, 256> block{};
};

// Three floats (then 12 zero bytes) before engine 5.0, three doubles from 5.0.
struct EngineVector {
    alignas(8) std::array<std::uint8_t, 24> bytes{};
};

bool validate_field_layout(std::int32_t payload_size, const std::vector<FoundParameter>& found, std::span<const ParameterContract> schema);
bool property_fits_in_function_params(const RC::Unreal::FProperty* property, const RC::Unreal::UFunction* function);

// True when ProcessEvent returned; false when it threw or faulted.
bool try_process_event(RC::Unreal::UObject* target, RC::Unreal::UFunction* function, void* parms);

// The first property of a function in declaration order and the next one, by the engine version's
// chain (the field chain from 4.25, the UField chain before, where a link at or above
// 0x7FF000000000 ends the walk).
RC::Unreal::FProperty* first_function_property(const RC::Unreal::UStruct* function);
RC::Unreal::FProperty* next_function_property(const RC::Unreal::FProperty* property);

ContractCall prepare_contract_call(RC::Unreal::UObject* target, std::u16string_view function_name, std::u16string_view expected_path,
                                   std::span<const ParameterContract> contract);
RC::Unreal::UObject* contract_call_return_object(const ContractCall& call);
bool write_gameplay_tag_param(ContractCall& call, std::u16string_view parameter_name, std::u16string_view tag_name);

RC::Unreal::FProperty* find_function_parameter(RC::Unreal::UFunction* function, std::u16string_view name, std::int32_t size);
// Writes with the bool's masks; the byte must lie inside the block of `block_length` bytes.
bool write_bool_parameter(RC::Unreal::UFunction* function, void* block, std::size_t block_length, std::u16string_view name, bool value);
// Same, with the function's parameter size as the block length.
bool write_bool_parameter(RC::Unreal::UFunction* function, void* block, std::u16string_view name, bool value);
// Writes `size` bytes of `value` at the named parameter of that size, which must lie inside the block.
bool write_parameter_bytes(RC::Unreal::UFunction* function, std::vector<std::uint8_t>& block, std::u16string_view name, const void* value,
                           std::size_t size);
// A value at the named parameter of its own size.
template <typename T>
bool write_parameter(RC::Unreal::UFunction* function, std::vector<std::uint8_t>& block, std::u16string_view name, T value) {
    return write_parameter_bytes(function, block, name, &value, sizeof(T));
}

// "ReturnValue" readers; the block is the function's parameter block (its parameter size long).
std::optional<std::uint8_t> read_return_value_byte(RC::Unreal::UFunction* function, const void* block);
std::optional<std::uint32_t> read_return_value_u32(RC::Unreal::UFunction* function, const void* block);
std::optional<std::array<std::uint8_t, 16>> read_return_value_16byte(RC::Unreal::UFunction* function, const void* block);
std::optional<std::array<std::uint8_t, 32>> read_return_value_32byte(RC::Unreal::UFunction* function, const void* block);
std::optional<RC::Unreal::UObject*> read_return_value_object(RC::Unreal::UFunction* function, const void* block);
RC::Unreal::UObject* read_object_return_value(RC::Unreal::UFunction* function, const void* block);
std::optional<Vector3d> read_vector_return_value(RC::Unreal::UFunction* function, const void* block);

EngineVector make_engine_vector(double x, double y, double z);
// Three components of the running engine's width (doubles from 5.0, floats before) at `at`.
Vector3d read_engine_vector(const void* at);

}  // namespace VekMP
