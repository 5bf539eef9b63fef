// The toolkit's fixture documents through the real renderer, compared with reference pictures
// (tests/fixtures/render, made with vek-render-rml and checked by eye); thread-count independence;
// texture files by format.

#include <cstdio>
#include <fstream>

#include "platform/image/image.hpp"
#include "tests/runtime/overlay/renderer_harness.hpp"
#include "tools/render-rml/render_document.hpp"

using namespace render_test;

namespace {
std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

TEST(RendererDocuments, MatchReferencePictures) {
    for (const char* name : {"hud", "chat", "rounded", "settings", "scroll_list"}) {
        const std::string doc = std::string(VEK_SOURCE_DIR) + "/tests/fixtures/ui/" + name + ".rml";
        const auto ref_bytes = read_file(std::string(VEK_SOURCE_DIR) + "/tests/fixtures/render/" + name + ".png");
        VekMP::Image::PngFailure failure;
        const auto ref = VekMP::Image::decode_png_texture(ref_bytes.data(), ref_bytes.size(), failure);
        ASSERT_TRUE(ref.ok()) << name;
        const auto got = VekMP::Tools::render_document(doc, ref.width, ref.height);
        ASSERT_TRUE(got.error.empty()) << got.error;
        ASSERT_EQ(got.width, ref.width);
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

TEST(RendererDocuments, SamePixelsWithAnyNumberOfThreads) {
    const std::string doc = std::string(VEK_SOURCE_DIR) + "/tests/fixtures/ui/rounded.rml";
    VekMP::Gpu::set_raster_threads(1);
    const auto one = VekMP::Tools::render_document(doc, 320, 200);
    VekMP::Gpu::set_raster_threads(3);
    const auto three = VekMP::Tools::render_document(doc, 320, 200);
    VekMP::Gpu::set_raster_threads(0);
    ASSERT_TRUE(one.error.empty());
    EXPECT_TRUE(one.argb == three.argb);
}

TEST_F(RendererTest, TexturesLoadByTheirContent) {
    const std::string dir = ::testing::TempDir();
    const std::uint8_t px[4 * 3] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0};
    ASSERT_TRUE(VekMP::Image::write_png(dir + "/tex.png", px, 3, 1));
    const auto png = read_file(dir + "/tex.png");
    std::ofstream(dir + "/fake.WEBP", std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                              std::streamsize(png.size()));
    std::ofstream(dir + "/pic.bmp", std::ios::binary) << "BM\x10\x00";

    Rml::Vector2i dims;
    const auto t = r->LoadTexture(dims, dir + "/tex.png");
    ASSERT_NE(t, 0u);
    EXPECT_EQ(dims, Rml::Vector2i(3, 1));
    Frame([&] { DrawQuad(0, 0, 3, 1, {255, 255, 255, 255}, t); });
    EXPECT_TRUE(At(0, 0).near({255, 0, 0, 255}));
    EXPECT_TRUE(At(1, 0).near({0, 128, 0, 128}));
    r->ReleaseTexture(t);

    EXPECT_EQ(r->LoadTexture(dims, dir + "/fake.WEBP"), 0u);
    EXPECT_TRUE(system.Logged("VekMP: invalid WebP texture '" + dir + "/fake.WEBP': invalid WebP RIFF header."));
    EXPECT_EQ(r->LoadTexture(dims, dir + "/pic.bmp"), 0u);
    EXPECT_TRUE(system.Logged("VekMP: unsupported texture format '" + dir + "/pic.bmp'"));
    EXPECT_EQ(r->LoadTexture(dims, dir + "/missing.tga"), 0u);
}
