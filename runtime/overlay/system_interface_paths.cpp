// Path joining of the overlay's system interface: documents reach only files of their resource.
#include "runtime/overlay/files/resource_file_interface.hpp"
#include "runtime/overlay/system_interface.hpp"

namespace VekMP::Client {

void OverlaySystemInterface::JoinPath(Rml::String& translated_path, const Rml::String& document_path,
                                      const Rml::String& path) {
    Rml::SystemInterface::JoinPath(translated_path, document_path, path);
    if (file_interface && !file_interface->is_join_allowed(document_path, translated_path))
        translated_path = kDeniedResourcePath;
}

}  // namespace VekMP::Client
