#pragma once
// Escaping of server text before it reaches a log line.

#include <string>
#include <string_view>

namespace VekMP::session_checks {

// Printable ASCII passes; every other byte and the backslash become \xNN.
std::string escape_log_text(std::string_view bytes);

}  // namespace VekMP::session_checks
