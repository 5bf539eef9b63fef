// Logged calls of one engine script function with at most one argument, for driving the game's
// user interface; every call leaves its trace in the main log. The target must be live and the
// argument is placed at the start of a zeroed block of the function's own parameter size.
#pragma once

#include <cstdint>
#include <string_view>

#include "modhost/unreal.hpp"

namespace VekMP {

bool invoke_zero_arg(RC::Unreal::UObject* target, std::u16string_view function, std::u16string_view label);
bool invoke_byte_arg(RC::Unreal::UObject* target, std::u16string_view function, std::uint8_t value, std::u16string_view label);
bool invoke_object_arg(RC::Unreal::UObject* target, std::u16string_view function, RC::Unreal::UObject* value, std::u16string_view label);
// The object the function leaves in the first 8 bytes of its block; exceptions pass.
RC::Unreal::UObject* invoke_object_return(RC::Unreal::UObject* target, std::u16string_view function, std::u16string_view label);

}  // namespace VekMP
