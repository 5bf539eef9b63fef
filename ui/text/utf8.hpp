// UTF-8 and ASCII text utilities.
#pragma once

#include "ui/types.hpp"

namespace Rml {
namespace Detail {

bool NextCodepoint(const String& s, size_t& i, char32_t& cp);
void AppendUtf8(String& out, char32_t cp);
String ToLower(String s);
String Trim(const String& s);

}  // namespace Detail
}  // namespace Rml
