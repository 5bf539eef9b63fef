// vek-render-rml: renders an RML document through the overlay's real renderer into a PNG.
//   vek-render-rml DOCUMENT.rml OUT.png [--size WxH] [--font FILE]... [--frames N]
// The picture is what the overlay window would show over a fully transparent background
// (premultiplied colour, written as straight RGBA).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "platform/image/image.hpp"
#include "runtime/overlay/renderer/wic_render_interface.hpp"
#include "ui/core.hpp"

namespace {

class QuietSystem : public Rml::SystemInterface {
public:
    bool LogMessage(Rml::Log::Type type, const Rml::String& message) override {
        if (type <= Rml::Log::LT_WARNING) std::fprintf(stderr, "%s\n", message.c_str());
        return true;
    }
    double GetElapsedTime() override { return 0.0; }
};

int usage() {
    std::fprintf(stderr, "usage: vek-render-rml DOCUMENT.rml OUT.png [--size WxH] [--font FILE]... [--frames N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string document = argv[1], out = argv[2];
    int width = 1280, height = 720, frames = 1;
    std::vector<std::string> fonts;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 1 || height < 1 || width > 8192 ||
                height > 8192)
                return usage();
        } else if (a == "--font" && i + 1 < argc) {
            fonts.push_back(argv[++i]);
        } else if (a == "--frames" && i + 1 < argc) {
            frames = std::max(1, std::atoi(argv[++i]));
        } else {
            return usage();
        }
    }
    if (fonts.empty())
        for (const char* f : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"})
            fonts.push_back(std::string("/usr/share/fonts/truetype/dejavu/") + f);

    constexpr std::uintptr_t kWindow = 0x7e4d;
    VekMP::Gpu::MemorySurface surface(width, height);
    VekMP::Gpu::register_window_surface(kWindow, &surface);
    QuietSystem system;
    Rml::SetSystemInterface(&system);
    int rc = 0;
    {
        VekMP::Client::WicDx12RenderInterface renderer(kWindow, DX12RendererOptions{0, 1, 1});
        if (!renderer.HasDevice()) {
            std::fprintf(stderr, "vek-render-rml: no renderer\n");
            return 1;
        }
        renderer.ResizeViewport(width, height);
        Rml::SetRenderInterface(&renderer);
        Rml::Initialise();
        for (const auto& f : fonts)
            if (!Rml::LoadFontFace(f)) std::fprintf(stderr, "vek-render-rml: could not load font %s\n", f.c_str());
        Rml::Context* context = Rml::CreateContext("render-rml", {width, height});
        Rml::ElementDocument* doc = context ? context->LoadDocument(document) : nullptr;
        if (!doc) {
            std::fprintf(stderr, "vek-render-rml: could not load %s\n", document.c_str());
            rc = 1;
        } else {
            doc->Show(Rml::ModalFlag::None, Rml::FocusFlag::None, Rml::ScrollFlag::Auto);
            for (int f = 0; f < frames; ++f) {
                context->Update();
                renderer.PrepareFrame();
                renderer.ClearFrame();
                context->Render();
                renderer.PresentFrame();
            }
            renderer.WaitForIdle();
            int w = 0, h = 0;
            const auto argb = surface.pixels(w, h);
            std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
            for (std::size_t i = 0; i < argb.size(); ++i) {
                const std::uint32_t p = argb[i];
                const unsigned a = p >> 24;
                const unsigned c[3] = {(p >> 16) & 255, (p >> 8) & 255, p & 255};
                for (int k = 0; k < 3; ++k) rgba[i * 4 + k] = std::uint8_t(a ? std::min(255u, (c[k] * 255 + a / 2) / a) : 0);
                rgba[i * 4 + 3] = std::uint8_t(a);
            }
            if (!VekMP::Image::write_png(out, rgba.data(), w, h)) {
                std::fprintf(stderr, "vek-render-rml: could not write %s\n", out.c_str());
                rc = 1;
            }
        }
        if (context) Rml::RemoveContext("render-rml");
        Rml::Shutdown();
    }
    VekMP::Gpu::unregister_window_surface(kWindow);
    return rc;
}
