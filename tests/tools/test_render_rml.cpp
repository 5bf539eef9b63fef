// vek-render-rml on a document with more images than the renderer takes: the picture keeps its
// text, and standard error names each image refused.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/image/image.hpp"
#include "tests/tools/run_program.hpp"

TEST(RenderRml, NamesTheImagesRefusedAndKeepsTheText) {
    // kImages has to stay above the number of images the renderer accepts, or none is refused. kW
    // and kH must match the --size argument below.
    constexpr int kImages = 130, kW = 400, kH = 120;
    const std::string dir = ::testing::TempDir() + "/render_rml_images";
    std::filesystem::create_directories(dir);
    std::string rml = "<rml><head><style>body { width: 100%; height: 100%; font-family: DejaVu Sans; font-size: 20px; }"
                      "img { position: absolute; width: 3px; height: 3px; } #t { position: absolute; left: 10px; top: 80px;"
                      " color: #00ff00; }</style></head><body>";
    for (int i = 0; i < kImages; ++i) {
        // Alpha runs from 200 to 249 and green stays 0, so the icons add nothing to the green
        // count at the end.
        const std::uint8_t px[4] = {0, 0, 255, std::uint8_t(200 + i % 50)};
        const std::string name = "icon" + std::to_string(i) + ".png";
        ASSERT_TRUE(VekMP::Image::write_png(dir + "/" + name, px, 1, 1));
        // Places 90 icons to a row, 4px apart: icon 129 lands at left 156, top 4, far above the
        // text at 80.
        rml += "<img src='" + name + "' style='left: " + std::to_string(4 * (i % 90)) + "px; top: " +
               std::to_string(4 * (i / 90)) + "px;'/>";
    }
    // The temporary stream closes at the end of this statement, so the document is complete before
    // the renderer opens it.
    std::ofstream(dir + "/icons.rml") << rml << "<div id='t'>Text stays</div></body></rml>";
    const std::string png = dir + "/icons.png";
    const program_test::Result r = program_test::run(
        {std::string(VEK_BIN_DIR) + "/vek-render-rml", dir + "/icons.rml", png, "--size", "400x120"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Looks for the last icon, icon129.png, which comes after the limit has been reached.
    EXPECT_NE(r.err.find("icon" + std::to_string(kImages - 1) + ".png' refused"), std::string::npos) << r.err;
    const std::string bytes = program_test::slurp(png);
    VekMP::Image::PngFailure failure;
    const auto picture =
        VekMP::Image::decode_png_texture(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), failure);
    ASSERT_TRUE(picture.ok());
    ASSERT_EQ(picture.width, kW);
    int text = 0;
    // Scans from the text's top edge down and counts strong green, byte 1 of each 4-byte pixel.
    for (int y = 80; y < kH; ++y)
        for (int x = 0; x < kW; ++x) text += picture.pixels[std::size_t(y * kW + x) * 4 + 1] > 150;
    EXPECT_GT(text, 100) << "the text was lost: " << r.err;
}
