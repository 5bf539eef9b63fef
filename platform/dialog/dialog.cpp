/*
 * Formats the title and message as one string, writes it with one fwrite and flushes the sink
 * before returning.
 */
#include "platform/dialog/dialog.hpp"

#include <string>

namespace VekMP::Platform {

void show_error_message_box(std::string_view title, std::string_view message, std::FILE* sink) {
    std::string line;
    line.reserve(title.size() + message.size() + 3);
    line.append(title).append(": ").append(message).append("\n");
    std::fwrite(line.data(), 1, line.size(), sink);
    std::fflush(sink);
}

}  // namespace VekMP::Platform
