/*
 * Draws a document off screen: a memory surface is registered under an invented window handle, the
 * overlay's renderer is created on that handle, and the toolkit renders frames into it. The system
 * and render interfaces are toolkit-wide state, so render_document installs its own, then restores
 * the earlier system interface and leaves the render interface null. The picture is read once the
 * renderer is idle and while the surface still exists. to_straight_rgba is a separate step that
 * undoes the premultiplied alpha for image files.
 */
#include "tools/render-rml/render_document.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/gpu/gpu.hpp"
#include "runtime/overlay/document_id.hpp"
#include "runtime/overlay/renderer/wic_render_interface.hpp"
#include "ui/core.hpp"

namespace VekMP::Tools {

namespace {
class QuietSystem : public Rml::SystemInterface {
public:
    bool LogMessage(Rml::Log::Type type, const Rml::String& message) override {
        if (type <= Rml::Log::LT_WARNING) std::fprintf(stderr, "%s\n", message.c_str());
        return true;
    }
    double GetElapsedTime() override { return now; }
    double now = 0;  // the frame clock: animations advance by the frames' spacing
};
}  // namespace

RenderedDocument render_document(const std::string& document, int width, int height,
                                 const std::vector<std::string>& fonts_in, int frames,
                                 const std::vector<std::string>& fallback_fonts, double frame_seconds) {
    RenderedDocument out;
    std::vector<std::string> fonts = fonts_in;
    if (fonts.empty())
        for (const char* f : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"})
            fonts.push_back(std::string("/usr/share/fonts/truetype/dejavu/") + f);
    // Only a lookup key, not a real window; registering, creating the renderer and unregistering
    // must all use the same value.
    constexpr std::uintptr_t kWindow = 0x7e4d;
    Gpu::MemorySurface surface(width, height);
    Gpu::register_window_surface(kWindow, &surface);
    QuietSystem system;
    Rml::SystemInterface* previous_system = Rml::GetSystemInterface();
    Rml::SetSystemInterface(&system);
    {
        // The inner scope ends the renderer's life while the surface and the system interface it
        // uses still exist.
        Client::WicDx12RenderInterface renderer(kWindow, DX12RendererOptions{0, 1, 1});
        if (!renderer.HasDevice()) {
            out.error = "no renderer";
        } else {
            renderer.ResizeViewport(width, height);
            Rml::SetRenderInterface(&renderer);
            Rml::Initialise();
            for (const auto& f : fonts)
                if (!Rml::LoadFontFace(f)) std::fprintf(stderr, "could not load font %s\n", f.c_str());
            for (const auto& f : fallback_fonts)
                if (!Rml::LoadFontFace(f, true)) std::fprintf(stderr, "could not load fallback font %s\n", f.c_str());
            Rml::Context* context = Rml::CreateContext("render-document", {width, height});
            Rml::ElementDocument* doc = context ? context->LoadDocument(document) : nullptr;
            if (!doc) {
                out.error = "could not load " + document;
            } else {
                doc->SetId(Client::document_id_for(document));  // as the overlay does
                doc->Show(Rml::ModalFlag::None, Rml::FocusFlag::None, Rml::ScrollFlag::Auto);
                for (int f = 0; f < std::max(1, frames); ++f) {
                    // Frame f sees the time f * frame_seconds: three frames at 0.5 run at 0, 0.5
                    // and 1. With a spacing of 0 the clock stands still.
                    system.now = f * frame_seconds;
                    context->Update();
                    renderer.PrepareFrame();
                    renderer.ClearFrame();
                    context->Render();
                    renderer.PresentFrame();
                }
                renderer.WaitForIdle();
                out.argb = surface.pixels(out.width, out.height);
            }
            if (context) Rml::RemoveContext("render-document");
            Rml::Shutdown();
            Rml::SetRenderInterface(nullptr);
            Rml::SetSystemInterface(&system);  // for the renderer's last log line
        }
    }
    Rml::SetSystemInterface(previous_system);
    Gpu::unregister_window_surface(kWindow);
    return out;
}

std::vector<std::uint8_t> to_straight_rgba(const std::vector<std::uint32_t>& argb) {
    std::vector<std::uint8_t> rgba(argb.size() * 4);
    for (std::size_t i = 0; i < argb.size(); ++i) {
        const std::uint32_t p = argb[i];
        const unsigned a = p >> 24;
        const unsigned c[3] = {(p >> 16) & 255, (p >> 8) & 255, p & 255};
        // Divides each channel by alpha, rounding to nearest: alpha 128 with channel 64 gives (64
        // * 255 + 64) / 128 = 128. Alpha 0 gives black instead of a division by zero, and the min
        // caps a channel larger than its alpha.
        for (int k = 0; k < 3; ++k)
            rgba[i * 4 + std::size_t(k)] = std::uint8_t(a ? std::min(255u, (c[k] * 255 + a / 2) / a) : 0);
        rgba[i * 4 + 3] = std::uint8_t(a);
    }
    return rgba;
}

}  // namespace VekMP::Tools
