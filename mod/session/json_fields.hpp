#pragma once
// Field readers of the JSON snapshot texts: a value is found by searching the raw text for the
// quoted key, a colon and the value (white space allowed around the colon),
// not by parsing the document. And the inbox of the file exchange.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace VekMP {

std::optional<double> json_number_field(std::string_view text, std::string_view key);
std::optional<double> json_object_number_field(std::string_view text, std::string_view object_key,
                                               std::string_view field_key);
std::optional<std::string> json_string_field(std::string_view text, std::string_view key);

// Reads "<runtime folder>/inbox/remote_snapshot.json" (empty text when it cannot be read) and
// returns what `apply` returns for it.
bool read_inbox_remote_snapshot(const std::filesystem::path& runtime_folder,
                                const std::function<bool(const std::string&)>& apply);

}  // namespace VekMP
