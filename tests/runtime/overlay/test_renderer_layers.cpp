// Elements with opacity and a transform through the real renderer: each layer covers its element,
// not the screen, and a page of them that does not change is not drawn again.

#include <fstream>

#include "platform/gpu/internal.hpp"
#include "tests/runtime/overlay/renderer_harness.hpp"
#include "tools/render-rml/render_document.hpp"

using namespace render_test;

namespace {

class LayeredFrames : public DocumentFrames {
protected:
    LayeredFrames() : DocumentFrames(0x1a7e, "layers") {}
    std::string Markup() override {
        // Twenty turned, half transparent boxes with text; one also blurred.
        std::string rml = "<rml><head><style>body { width: 100%; height: 100%; font-family: DejaVu Sans; font-size: 11px; }"
                          ".c { position: absolute; width: 40px; height: 20px; background-color: #3070c0; opacity: 0.6;"
                          " transform: rotate(15deg); color: #fff; } #c7 { filter: blur(2px); }</style></head><body>";
        for (int i = 0; i < 20; ++i)
            rml += "<div class='c' id='c" + std::to_string(i) + "' style='left: " + std::to_string(20 + (i % 5) * 75) +
                   "px; top: " + std::to_string(20 + (i / 5) * 70) + "px;'>" + std::to_string(i) + "</div>";
        return rml + "</body></rml>";
    }
};

}  // namespace

TEST_F(LayeredFrames, AnUnchangedPageIsNotDrawnAgain) {
    const auto first = Frame();
    const std::uint64_t presents = r->swap_chain()->present_count, submissions = r->state().submissions;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(Frame() == first);
        EXPECT_EQ(r->swap_chain()->present_count, presents) << "frame " << i << " presented again";
        EXPECT_EQ(r->state().submissions, submissions) << "frame " << i << " ran on the device";
        // Nor recorded: twenty layers would be some hundred commands (clears, copies, draws).
        EXPECT_LT(r->state().list->recorded()->size(), 10u) << "frame " << i;
    }
    // A change is drawn, and it draws what a frame drawn whole draws.
    doc->GetElementById("c3")->SetProperty("opacity", "0.3");
    const auto changed = Frame();
    EXPECT_EQ(r->swap_chain()->present_count, presents + 1);
    EXPECT_FALSE(changed == first);
    EXPECT_TRUE(WholeFrame() == changed) << "the changed frame differs from the frame drawn whole";
    const std::uint64_t after = r->swap_chain()->present_count;
    EXPECT_TRUE(Frame() == changed);
    EXPECT_EQ(r->swap_chain()->present_count, after);
}

TEST_F(LayeredFrames, ALayerCoversItsElementNotTheScreen) {
    Frame();
    const std::uint64_t before = r->state().layers.pushed_pixels;
    WholeFrame();
    // Each box's layer: about its turned bounds (about 45 x 30), on a 16-pixel grid: at most 80 x 64.
    const std::uint64_t per_layer = (r->state().layers.pushed_pixels - before) / 20;
    EXPECT_GT(per_layer, 0u);
    EXPECT_LE(per_layer, 80u * 64u) << "of a " << kW << " x " << kH << " screen";
}

// Twelve nested layers, each with a half transparent card with a blurred shadow and a line of
// text: the layers past the renderer's slots are drawn into the layer below without their effect,
// once each: every card and every line shows, none is lost and none is drawn twice.
TEST(RendererLayers, LayersPastTheSlotsDrawTheirContentWithoutTheirEffect) {
    constexpr int kDepth = 12, kW = 600, kH = 80;
    std::string rml = "<rml><head><style>body { width: 100%; height: 100%; font-family: DejaVu Sans; font-size: 14px; }"
                      ".l { position: absolute; left: 0px; top: 0px; width: 600px; height: 80px; filter: brightness(1); }"
                      ".card { position: absolute; top: 5px; width: 30px; height: 20px; background-color: #ff000080;"
                      " box-shadow: 0px 22px 4px 0px #000000; } .t { position: absolute; top: 55px; color: #00ff00; }"
                      "</style></head><body>";
    for (int i = 0; i < kDepth; ++i) {
        const std::string left = std::to_string(10 + i * 45);
        rml += "<div class='l'><div class='card' style='left: " + left + "px;'></div><div class='t' style='left: " + left +
               "px;'>#</div>";
    }
    for (int i = 0; i < kDepth; ++i) rml += "</div>";
    const std::string path = ::testing::TempDir() + "/nested_layers.rml";
    std::ofstream(path) << rml << "</body></rml>";
    const auto got = VekMP::Tools::render_document(path, kW, kH);
    ASSERT_TRUE(got.error.empty()) << got.error;
    for (int i = 0; i < kDepth; ++i) {
        const int x = 10 + i * 45;
        const std::uint32_t card = got.argb[std::size_t(15 * kW + x + 15)];
        EXPECT_NEAR(int(card >> 24), 128, 4) << "card " << i << ": " << std::hex << card;
        EXPECT_NEAR(int((card >> 16) & 255), 128, 4) << "card " << i << ": " << std::hex << card;
        int text = 0;
        for (int y = 55; y < kH; ++y)
            for (int dx = 0; dx < 15; ++dx) text += ((got.argb[std::size_t(y * kW + x + dx)] >> 8) & 255) > 150;
        EXPECT_GT(text, 5) << "text " << i;
    }
}
