#pragma once
// Message boxes. This build has no desktop session to show them in: an error message box is one
// line "<title>: <message>" on standard error.

#include <cstdio>
#include <string_view>

namespace VekMP::Platform {

// Shows an error message with an OK button only and returns once it has been shown.
void show_error_message_box(std::string_view title, std::string_view message, std::FILE* sink = stderr);

}  // namespace VekMP::Platform
