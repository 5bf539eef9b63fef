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

// Parses the options, renders, optionally composites over a colour, and writes the PNG. Exit
// codes: 0 for success or help, 1 when rendering or writing fails, 2 for a bad command line.
int main(int argc, char** argv) {
    static constexpr const char* kUsage =
        "usage: vek-render-rml DOCUMENT.rml OUT.png [--size WxH] [--font FILE]... [--fallback-font FILE]...\n"
        "                      [--frames N] [--frame-seconds S] [--background RRGGBB]\n"
        "Renders an RML document through the overlay's renderer into a PNG (straight RGBA over a\n"
        "transparent background, or over the --background colour).\n";
    auto usage = [](const std::string& problem) {
        std::fprintf(stderr, "vek-render-rml: %s\n%s", problem.c_str(), kUsage);
        return 2;
    };
    // Help is searched for before the argument count is checked, so it works without a document
    // and wins over any other option.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    if (argc < 3) return usage("a document and an output file are needed");
    const std::string document = argv[1], out = argv[2];
    int width = 1280, height = 720, frames = 1;
    std::vector<std::string> fonts, fallback_fonts;
    double frame_seconds = 0;
    // -1 means no background was given; black is 0, so it stays a distinct, valid choice.
    long background = -1;  // composite over an opaque colour instead of keeping the alpha
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        // Checked once for all options that take a value, so the branches below can read argv[++i]
        // without passing the end of the arguments.
        if ((a == "--size" || a == "--font" || a == "--fallback-font" || a == "--frames" || a == "--frame-seconds" ||
             a == "--background") && !has_value) {
            return usage("missing value for " + a);
        }
        if (a == "--size") {
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 1 || height < 1 || width > 8192 ||
                height > 8192)
                return usage("invalid value for --size: " + std::string(argv[i]) + " (WxH, 1..8192)");
        } else if (a == "--font") {
            fonts.push_back(argv[++i]);
        } else if (a == "--fallback-font") {
            fallback_fonts.push_back(argv[++i]);
        } else if (a == "--frame-seconds") {
            char* end = nullptr;
            frame_seconds = std::strtod(argv[++i], &end);
            // The first test catches text with no number, the second trailing characters. The
            // range is written as a negated "inside" test so that NaN, which fails both
            // comparisons, is rejected too.
            if (end == argv[i] || *end != '\0' || !(frame_seconds >= 0 && frame_seconds <= 3600))
                return usage("invalid value for --frame-seconds: " + std::string(argv[i]) + " (0..3600)");
        } else if (a == "--frames") {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            // A number too large for long comes back from strtol as the largest long, so the upper
            // limit rejects it as well.
            if (end == argv[i] || *end != '\0' || n < 1 || n > 1000)
                return usage("invalid value for --frames: " + std::string(argv[i]) + " (1..1000)");
            frames = static_cast<int>(n);
        } else if (a == "--background") {
            char* end = nullptr;
            const long rgb = std::strtol(argv[++i], &end, 16);
            // Shorter values are read as plain hexadecimal numbers: "FF" is 0000FF, pure blue. A
            // leading "#" is refused because no digits are read.
            if (end == argv[i] || *end != '\0' || rgb < 0 || rgb > 0xFFFFFF)
                return usage("invalid value for --background: " + std::string(argv[i]) + " (RRGGBB)");
            background = rgb;
        } else {
            return usage("unknown option " + a);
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
            // The source colour is already premultiplied, so it is added whole and only the
            // background is scaled by the remaining alpha. With alpha 128, source 64 and
            // background 255: 64 + (255 * 127 + 127) / 255 = 64 + 127 = 191. The result is opaque,
            // so to_straight_rgba leaves its colours unchanged.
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
