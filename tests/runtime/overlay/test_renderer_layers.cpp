// Elements with opacity and a transform through the real renderer: each layer covers its element,
// not the screen, and a page of them that does not change is not drawn again.

#include "platform/gpu/internal.hpp"
#include "tests/runtime/overlay/renderer_harness.hpp"

using namespace render_test;

namespace {

class LayeredFrames : public ::testing::Test {
protected:
    static constexpr std::uintptr_t kWindow = 0x1a7e;
    static constexpr int kW = 400, kH = 300;
    VekMP::Gpu::MemorySurface surface{kW, kH};
    CapturingSystem system;
    std::unique_ptr<TestRenderer> r;
    Rml::Context* context = nullptr;
    Rml::ElementDocument* doc = nullptr;

    void SetUp() override {
        Rml::SetSystemInterface(&system);
        VekMP::Gpu::register_window_surface(kWindow, &surface);
        r = std::make_unique<TestRenderer>(kWindow, DX12RendererOptions{0, 1, 1});
        ASSERT_TRUE(r->HasDevice());
        r->ResizeViewport(kW, kH);
        Rml::SetRenderInterface(r.get());
        Rml::Initialise();
        Rml::LoadFontFace("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        context = Rml::CreateContext("layers", {kW, kH});
        // Twenty turned, half transparent boxes with text; one also blurred.
        std::string rml = "<rml><head><style>body { width: 100%; height: 100%; font-family: DejaVu Sans; font-size: 11px; }"
                          ".c { position: absolute; width: 40px; height: 20px; background-color: #3070c0; opacity: 0.6;"
                          " transform: rotate(15deg); color: #fff; } #c7 { filter: blur(2px); }</style></head><body>";
        for (int i = 0; i < 20; ++i)
            rml += "<div class='c' id='c" + std::to_string(i) + "' style='left: " + std::to_string(20 + (i % 5) * 75) +
                   "px; top: " + std::to_string(20 + (i / 5) * 70) + "px;'>" + std::to_string(i) + "</div>";
        doc = context->LoadDocumentFromMemory(rml + "</body></rml>", "layers.rml");
        ASSERT_NE(doc, nullptr);
        doc->Show(Rml::ModalFlag::None, Rml::FocusFlag::None, Rml::ScrollFlag::Auto);
    }
    void TearDown() override {
        EXPECT_EQ(r->device()->validation().take(), std::vector<std::string>{});
        Rml::RemoveContext("layers");
        Rml::Shutdown();
        Rml::SetRenderInterface(nullptr);
        r.reset();
        VekMP::Gpu::unregister_window_surface(kWindow);
        Rml::SetSystemInterface(nullptr);
    }
    std::vector<std::uint32_t> Frame() {
        context->Update();
        r->PrepareFrame();
        r->ClearFrame();
        context->Render();
        r->PresentFrame();
        r->WaitForIdle();
        int w = 0, h = 0;
        return surface.pixels(w, h);
    }
    std::vector<std::uint32_t> WholeFrame() {
        r->state().calls.invalidate();
        r->state().record.presented_valid = false;
        return Frame();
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
