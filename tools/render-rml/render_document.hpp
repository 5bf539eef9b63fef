#pragma once
// Renders an RML document through the overlay's renderer into memory (for vek-render-rml and tests).

#include <cstdint>
#include <string>
#include <vector>

namespace VekMP::Tools {

struct RenderedDocument {
    int width = 0, height = 0;
    std::vector<std::uint32_t> argb;  // premultiplied 0xAARRGGBB, as the overlay window receives it
    std::string error;                // empty on success
};

// Loads `document` (fonts: the DejaVu faces when empty; fallback_fonts supply the glyphs the
// others lack) into a fresh toolkit context of the given size and renders `frames` frames, each
// `frame_seconds` after the one before; returns the last presented picture.
RenderedDocument render_document(const std::string& document, int width, int height,
                                 const std::vector<std::string>& fonts = {}, int frames = 1,
                                 const std::vector<std::string>& fallback_fonts = {}, double frame_seconds = 0);

// Straight RGBA from premultiplied ARGB (for writing PNG files).
std::vector<std::uint8_t> to_straight_rgba(const std::vector<std::uint32_t>& argb);

}  // namespace VekMP::Tools
