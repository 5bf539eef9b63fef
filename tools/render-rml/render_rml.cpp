// vek-render-rml: renders an RML document through the overlay's real renderer into a PNG.
//   vek-render-rml DOCUMENT.rml OUT.png [--size WxH] [--font FILE]... [--fallback-font FILE]...
//                  [--frames N] [--frame-seconds S] [--background RRGGBB]
// The picture is what the overlay window would show over a fully transparent background,
// written as straight RGBA.

#include <cstdio>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/image/image.hpp"
#include "tools/render-rml/render_document.hpp"

int main(int argc, char** argv) {
    auto usage = [] {
        std::fprintf(stderr, "usage: vek-render-rml DOCUMENT.rml OUT.png [--size WxH] [--font FILE]... [--fallback-font FILE]... [--frames N] [--frame-seconds S] [--background RRGGBB]\n");
        return 2;
    };
    if (argc < 3) return usage();
    const std::string document = argv[1], out = argv[2];
    int width = 1280, height = 720, frames = 1;
    std::vector<std::string> fonts, fallback_fonts;
    double frame_seconds = 0;
    long background = -1;  // composite over an opaque colour instead of keeping the alpha
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 1 || height < 1 || width > 8192 ||
                height > 8192)
                return usage();
        } else if (a == "--font" && i + 1 < argc) {
            fonts.push_back(argv[++i]);
        } else if (a == "--fallback-font" && i + 1 < argc) {
            fallback_fonts.push_back(argv[++i]);
        } else if (a == "--frame-seconds" && i + 1 < argc) {
            frame_seconds = std::max(0.0, std::atof(argv[++i]));
        } else if (a == "--frames" && i + 1 < argc) {
            frames = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--background" && i + 1 < argc) {
            background = std::strtol(argv[++i], nullptr, 16) & 0xFFFFFF;
        } else {
            return usage();
        }
    }
    const auto picture = VekMP::Tools::render_document(document, width, height, fonts, frames, fallback_fonts, frame_seconds);
    if (!picture.error.empty()) {
        std::fprintf(stderr, "vek-render-rml: %s\n", picture.error.c_str());
        return 1;
    }
    auto argb = picture.argb;
    if (background >= 0) {
        for (auto& p : argb) {
            const unsigned a = p >> 24;
            std::uint32_t o = 0xFF000000u;
            for (int shift = 0; shift < 24; shift += 8) {
                const unsigned src = (p >> shift) & 255, bg = (unsigned(background) >> shift) & 255;
                o |= std::min(255u, src + (bg * (255 - a) + 127) / 255) << shift;
            }
            p = o;
        }
    }
    const auto rgba = VekMP::Tools::to_straight_rgba(argb);
    if (!VekMP::Image::write_png(out, rgba.data(), picture.width, picture.height)) {
        std::fprintf(stderr, "vek-render-rml: could not write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
