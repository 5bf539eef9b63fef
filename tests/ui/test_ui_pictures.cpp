// Documents written in the authors' dialect (a template, nine-patch and tiled decorators, a
// mirrored sprite, a table, a tab set, a float, a glow) through the overlay's real renderer,
// compared with reference pictures made with vek-render-rml and checked by eye.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/image/image.hpp"
#include "tools/render-rml/render_document.hpp"

TEST(UiPictures, MatchReferencePictures) {
    for (const char* name : {"dialect"}) {
        const std::string dir = std::string(VEK_SOURCE_DIR) + "/tests/ui/pictures/";
        std::ifstream in(dir + name + ".png", std::ios::binary);
        const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        VekMP::Image::PngFailure failure;
        const auto ref = VekMP::Image::decode_png_texture(bytes.data(), bytes.size(), failure);
        ASSERT_TRUE(ref.ok()) << name;
        const auto got = VekMP::Tools::render_document(dir + name + ".rml", ref.width, ref.height);
        ASSERT_TRUE(got.error.empty()) << got.error;
        ASSERT_EQ(got.width, ref.width);
        ASSERT_EQ(got.argb.size(), ref.pixels.size() / 4);
        int off = 0, worst = 0;
        for (std::size_t i = 0; i < got.argb.size(); ++i) {
            const std::uint32_t p = got.argb[i];
            const int mine[4] = {int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255), int(p >> 24)};
            int d = 0;
            for (int c = 0; c < 4; ++c) d = std::max(d, std::abs(mine[c] - int(ref.pixels[i * 4 + std::size_t(c)])));
            worst = std::max(worst, d);
            off += d > 3;
        }
        EXPECT_LE(off, int(got.argb.size() / 500)) << name << ": pixels beyond the tolerance (worst " << worst << ")";
    }
}

namespace {

struct PixelCase {
    int x, y;
    std::uint32_t rgb;  // opaque colour expected there
    const char* what;
};

// Renders a document of tests/fixtures/ui/samples and checks single pixels (each channel within 8).
void ExpectPixels(const char* document, int width, int height, const std::vector<PixelCase>& cases) {
    const auto got = VekMP::Tools::render_document(std::string(VEK_SOURCE_DIR) + "/tests/fixtures/ui/samples/" + document,
                                                   width, height);
    ASSERT_TRUE(got.error.empty()) << got.error;
    for (const PixelCase& c : cases) {
        const std::uint32_t p = got.argb[std::size_t(c.y) * std::size_t(got.width) + std::size_t(c.x)];
        char text[16];
        std::snprintf(text, sizeof text, "%08x", p);
        bool near = int(p >> 24) >= 247;
        for (int shift : {16, 8, 0}) near = near && std::abs(int((p >> shift) & 255) - int((c.rgb >> shift) & 255)) <= 8;
        EXPECT_TRUE(near) << document << ": " << c.what << " at " << c.x << "," << c.y << " is " << text;
    }
}

}  // namespace

// A window frame and a title bar cut from a sprite sheet: stretched 1-px sprites stay one colour
// (no bleeding from their neighbours, no wrapping at the image edge), a sprite with a negative
// width and an `auto` piece are mirror images.
TEST(UiSamples, WindowFrameAndTitleBarFromASpriteSheet) {
    ExpectPixels("invaders.rml", 120, 90,
                 {{2, 8, 0xff0000, "title bar left end, outer half"},
                  {13, 8, 0xffff00, "title bar left end, inner half"},
                  {17, 8, 0x00ff00, "title centre next to the left end"},
                  {50, 8, 0x00ff00, "title centre"},
                  {82, 8, 0x00ff00, "title centre next to the right end"},
                  {87, 8, 0xffff00, "mirrored right end, inner half"},
                  {98, 8, 0xff0000, "mirrored right end, outer half"},
                  {0, 20, 0xff00ff, "top-left corner"},
                  {99, 20, 0xff00ff, "auto top-right corner"},
                  {99, 79, 0xff00ff, "auto bottom-right corner"},
                  {3, 20, 0x00ffff, "top edge, first pixel"},
                  {96, 21, 0x00ffff, "top edge, last pixel"},
                  {50, 78, 0x00ffff, "auto bottom edge"},
                  {0, 23, 0xffffff, "left edge, first row"},
                  {1, 76, 0xffffff, "left edge, last row"},
                  {98, 50, 0xffffff, "auto right edge"},
                  {2, 22, 0x202020, "centre, first pixel"},
                  {50, 50, 0x202020, "centre"},
                  {97, 77, 0x202020, "centre, last pixel"}});
}

// The options form: radios and check boxes styled by their type show, checked ones in their
// checked colour.
TEST(UiSamples, OptionsFormShowsItsControls) {
    const auto got = VekMP::Tools::render_document(std::string(VEK_SOURCE_DIR) + "/tests/fixtures/ui/samples/options.rml", 340, 260);
    ASSERT_TRUE(got.error.empty()) << got.error;
    auto count = [&](std::uint32_t rgb) {
        int n = 0;
        for (std::uint32_t p : got.argb) n += (p & 0xffffff) == rgb && (p >> 24) == 255;
        return n;
    };
    EXPECT_GE(count(0x40c040), 100) << "the checked radio";
    EXPECT_GE(count(0x4080ff), 150) << "the checked check box";
    EXPECT_GE(count(0x404040), 250) << "the unchecked radio and check box";
}

// A blurred font effect fades like a blur of its radius (sigma half of it): past the edge of a
// solid glyph's copy (where its alpha crosses one half) each pixel keeps what a Gaussian of that
// sigma leaves there, about 31, 16 and 7 % one, two and three pixels out.
TEST(UiSamples, BlurredTextEffectsFadeLikeABlur) {
    for (const char* document : {"blur.rml", "blurred-shadow.rml"}) {
        const auto got = VekMP::Tools::render_document(std::string(VEK_SOURCE_DIR) + "/tests/fixtures/ui/samples/" + document, 120, 80);
        ASSERT_TRUE(got.error.empty()) << got.error;
        const int row = 40;  // through the middle of the glyph
        const auto alpha = [&](int x) { return double(got.argb[std::size_t(row * got.width + x)] >> 24) / 255; };
        int last = -1;  // the last pixel at least half covered
        for (int x = 0; x < got.width; ++x)
            if (alpha(x) >= 0.5) last = x;
        ASSERT_GT(last, 0) << document;
        const double edge = last + (alpha(last) - 0.5) / (alpha(last) - alpha(last + 1));  // where it crosses 0.5
        const double sigma = 2;
        for (int d = 1; d <= 3; ++d) {
            const double expected = 0.5 * std::erfc((last + d - edge) / (sigma * std::sqrt(2.0)));
            EXPECT_NEAR(alpha(last + d), expected, 0.05) << document << " " << d << " px past";
            EXPECT_EQ(got.argb[std::size_t(row * got.width + last + d)] & 0xffffu, 0u) << document << ": red only";
        }
        EXPECT_GT(alpha(last - 4), 0.95) << document << ": solid inside";
    }
}
