// Documents written in the authors' dialect (a template, nine-patch and tiled decorators, a
// mirrored sprite, a table, a tab set, a float, a glow) through the overlay's real renderer,
// compared with reference pictures made with vek-render-rml and checked by eye.
#include <gtest/gtest.h>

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
