// A renderer drawing into memory, with helpers to run one frame and read its pixels.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "runtime/overlay/renderer/dx12_state.hpp"
#include "runtime/overlay/renderer/wic_render_interface.hpp"
#include "ui/core.hpp"

namespace render_test {

// One pixel with each channel in 0 to 255, the form in which At() hands out presented pixels.
struct Px {
    int r = 0, g = 0, b = 0, a = 0;  // premultiplied, as presented
    // The tolerance applies to each channel on its own and is inclusive: with tol 1, 127 matches
    // 128 and 126 does not.
    bool near(Px o, int tol = 1) const {
        return std::abs(r - o.r) <= tol && std::abs(g - o.g) <= tol && std::abs(b - o.b) <= tol &&
               std::abs(a - o.a) <= tol;
    }
};
// Lets a failed gtest comparison print the four channels instead of raw bytes.
inline std::ostream& operator<<(std::ostream& os, Px p) {
    return os << "(" << p.r << "," << p.g << "," << p.b << "," << p.a << ")";
}

class CapturingSystem : public Rml::SystemInterface {
public:
    std::vector<std::string> log;
    bool LogMessage(Rml::Log::Type, const Rml::String& message) override {
        log.push_back(message);
        // True tells RmlUi to carry on; false would ask it to break into the debugger.
        return true;
    }
    bool Logged(const std::string& part) const {
        for (const auto& l : log)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    // Time stands still, so nothing timed by this clock moves between two frames.
    double GetElapsedTime() override { return 0.0; }
};

// The overlay's renderer with its private state reachable for checks.
class TestRenderer : public VekMP::Client::WicDx12RenderInterface {
public:
    using WicDx12RenderInterface::WicDx12RenderInterface;
    State& state() { return *s_; }
};

// Draws geometry straight through the renderer, without a context or document. Drawing calls
// belong inside the function given to Frame(), and At() and Covered() read the pixels it kept.
class RendererTest : public ::testing::Test {
protected:
    static constexpr std::uintptr_t kWindow = 0x5eed;
    static constexpr int kW = 64, kH = 48;

    VekMP::Gpu::MemorySurface surface{kW, kH};
    CapturingSystem system;
    std::unique_ptr<TestRenderer> r;
    std::vector<std::uint32_t> pixels;
    int frames = 0;

    void SetUp() override {
        Rml::SetSystemInterface(&system);
        // The renderer is given only the window value, so the surface has to be registered under
        // that value before the renderer is constructed.
        VekMP::Gpu::register_window_surface(kWindow, &surface);
        r = std::make_unique<TestRenderer>(kWindow, DX12RendererOptions{1, 1, 1});
        ASSERT_TRUE(r->HasDevice());
        r->ResizeViewport(kW, kH);
    }
    void TearDown() override {
        if (r) {
            // Comparing with an empty list, rather than asking for emptiness, prints the messages
            // when the test fails.
            EXPECT_EQ(validation(), std::vector<std::string>{});
        }
        // The renderer goes before the surface and system interface it was set up with, the
        // reverse of SetUp.
        r.reset();
        VekMP::Gpu::unregister_window_surface(kWindow);
        VekMP::Gpu::clear_failures();
        Rml::SetSystemInterface(nullptr);
    }
    std::vector<std::string> validation() { return r->device()->validation().take(); }

    // Runs one frame with `draw` between clear and present and keeps the presented pixels (a frame
    // drawing what the last one drew is not presented again).
    void Frame(const std::function<void()>& draw) {
        r->PrepareFrame();
        r->ClearFrame();
        draw();
        r->PresentFrame();
        ++frames;
        // Waits for the swap chain's own count, not for `frames`: an unchanged frame raises only
        // `frames`, and waiting for that number would never be satisfied. A failed assertion here
        // leaves Frame() but not the calling test.
        ASSERT_TRUE(surface.wait_for_presents(r->swap_chain()->present_count));
        int w = 0, h = 0;
        pixels = surface.pixels(w, h);
        ASSERT_EQ(w, kW);
        ASSERT_EQ(h, kH);
    }
    Px At(int x, int y) const {
        // Rows are stored one after another, and each value is 0xAARRGGBB: 0x80400000 gives r 64,
        // g 0, b 0, a 128. Needs an earlier Frame() and x, y inside kW by kH, as nothing is
        // checked.
        const std::uint32_t p = pixels[std::size_t(y) * kW + std::size_t(x)];
        return {int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255), int(p >> 24)};
    }
    // Number of pixels whose alpha is above zero.
    int Covered() const {
        int n = 0;
        for (std::uint32_t p : pixels) n += (p >> 24) != 0;
        return n;
    }

    // The caller owns the returned handle and releases it, as DrawQuad does.
    Rml::CompiledGeometryHandle Quad(float x, float y, float w, float h, Rml::ColourbPremultiplied c,
                                     Rml::Vector2f uv0 = {0, 0}, Rml::Vector2f uv1 = {1, 1}) {
        Rml::Mesh m;
        Rml::MeshUtilities::GenerateQuad(m, {x, y}, {w, h}, c, uv0, uv1);
        return r->CompileGeometry(m.vertices, m.indices);
    }
    void DrawQuad(float x, float y, float w, float h, Rml::ColourbPremultiplied c, Rml::TextureHandle t = 0) {
        const auto g = Quad(x, y, w, h, c);
        r->RenderGeometry(g, {0, 0}, t);
        r->ReleaseGeometry(g);
    }
};

// One document shown in a context of its own, drawn through the renderer frame by frame.
class DocumentFrames : public ::testing::Test {
protected:
    static constexpr int kW = 400, kH = 300;
    DocumentFrames(std::uintptr_t window, std::string context_name)
        : window_(window), context_name_(std::move(context_name)) {}
    VekMP::Gpu::MemorySurface surface{kW, kH};
    CapturingSystem system;
    std::unique_ptr<TestRenderer> r;
    Rml::Context* context = nullptr;
    Rml::ElementDocument* doc = nullptr;

    // The document's markup, loaded and shown by SetUp.
    virtual std::string Markup() = 0;

    // Markup() is called here and not in the constructor, where a virtual call would not reach the
    // derived class.
    void SetUp() override {
        Rml::SetSystemInterface(&system);
        VekMP::Gpu::register_window_surface(window_, &surface);
        r = std::make_unique<TestRenderer>(window_, DX12RendererOptions{0, 1, 1});
        ASSERT_TRUE(r->HasDevice());
        r->ResizeViewport(kW, kH);
        // RmlUi needs its render interface before Initialise, and fonts can be loaded only after
        // it.
        Rml::SetRenderInterface(r.get());
        Rml::Initialise();
        Rml::LoadFontFace("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        context = Rml::CreateContext(context_name_, {kW, kH});
        doc = context->LoadDocumentFromMemory(Markup(), context_name_ + ".rml");
        ASSERT_NE(doc, nullptr);
        // Without focus on show, no focus styling gets into the pixels.
        doc->Show(Rml::ModalFlag::None, Rml::FocusFlag::None, Rml::ScrollFlag::Auto);
    }
    void TearDown() override {
        EXPECT_EQ(r->device()->validation().take(), std::vector<std::string>{});
        Rml::RemoveContext(context_name_);
        // Shutdown releases remaining geometry and textures through the render interface, so the
        // renderer must outlive it.
        Rml::Shutdown();
        Rml::SetRenderInterface(nullptr);
        r.reset();
        VekMP::Gpu::unregister_window_surface(window_);
        Rml::SetSystemInterface(nullptr);
    }
    std::vector<std::uint32_t> Frame() {
        // Update applies pending style and layout changes, which Render alone would not show.
        context->Update();
        r->PrepareFrame();
        r->ClearFrame();
        context->Render();
        r->PresentFrame();
        r->WaitForIdle();
        int w = 0, h = 0;
        return surface.pixels(w, h);
    }
    // The same frame drawn whole: the renderer forgets what it presented.
    std::vector<std::uint32_t> WholeFrame() {
        // Both the recorded calls and the presented mark are dropped, so an unchanged document is
        // still drawn in full and can be compared with what Frame() returned.
        r->state().calls.invalidate();
        r->state().record.presented_valid = false;
        return Frame();
    }

private:
    std::uintptr_t window_;
    std::string context_name_;
};

}  // namespace render_test
