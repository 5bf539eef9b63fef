#pragma once
// The id a loaded document's body gets: the file name without its last extension (ui/chat.rml
// gives "chat"). GUI events name the document by it, and the body answers its "#<id>" rules, so
// an element with the same id inside the document shares its style. The overlay and the preview
// tool (vek-render-rml) both take it from here.

#include <filesystem>
#include <string>

namespace VekMP::Client {

inline std::string document_id_for(const std::string& document_path) {
    return std::filesystem::path(document_path).stem().string();
}

}  // namespace VekMP::Client
