// The fonts the overlay loads at initialisation, read through its file interface.
#include <cstdio>

#include "runtime/overlay/overlay_impl.hpp"

namespace VekMP::Client {

int RmlUiOverlay::Impl::load_system_fonts() {
    const auto& fonts = ResourceFileInterface::system_font_files();
    int loaded = 0;
    for (size_t i = 0; i < fonts.size(); ++i) {
        if (Rml::LoadFontFace(fonts[i], false, 0)) {
            ++loaded;
            continue;
        }
        // The regular and the italic face stand for the two faces whose absence is reported.
        if (i == 0) std::fputs("Could not load Segoe UI for RmlUi.\n", stderr);
        if (i == 2) std::fputs("Could not load Segoe UI Italic for RmlUi.\n", stderr);
    }
    return loaded;
}

}  // namespace VekMP::Client
