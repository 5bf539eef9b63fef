// One overlay frame at 1280 x 720 (chat panel with 100 lines and a scoreboard), through the toolkit,
// the renderer and the software GPU until the picture is presented. Goals: a frame with a change
// at most 4 ms, a frame with nothing changed at most 0.5 ms.

#include <benchmark/benchmark.h>

#include <string>

#include "platform/gpu/gpu.hpp"
#include "runtime/overlay/renderer/wic_render_interface.hpp"
#include "ui/core.hpp"

namespace {

class QuietSystem : public Rml::SystemInterface {
public:
    bool LogMessage(Rml::Log::Type, const Rml::String&) override { return true; }
};

std::string chat_document() {
    std::string rml = R"(<rml><head><style>
body { width: 100%; height: 100%; font-family: DejaVu Sans; font-size: 14px; line-height: 18px; }
#chat { position: absolute; left: 20px; bottom: 20px; width: 520px; height: 300px; padding: 8px;
        background-color: #00000090; border-radius: 6px; overflow: hidden; }
.line .time { color: #aaaaaa; } .line .name { color: #ffd040; }
#board { position: absolute; left: 390px; top: 60px; width: 500px; padding: 10px; background-color: #101820c0;
         border: 1px #ffffff40; }
.row { display: flex; height: 22px; } .row.me { background-color: #3050a080; }
.row .n { width: 240px; } .row .k { width: 80px; text-align: right; } .row .d { width: 80px; text-align: right; }
#title { font-size: 20px; line-height: 28px; decorator: linear-gradient(90deg, #ff804080, #4080ff80); }
</style></head><body><div id="chat">)";
    for (int i = 0; i < 100; ++i)
        rml += "<div class=\"line\"><span class=\"time\">12:" + std::to_string(10 + i % 50) +
               "</span> <span class=\"name\">Player" + std::to_string(i % 7) +
               "</span> message number " + std::to_string(i) + " with a few more words</div>";
    rml += "</div><div id=\"board\"><div id=\"title\">Scoreboard</div>";
    for (int i = 0; i < 16; ++i)
        rml += "<div class=\"row" + std::string(i == 3 ? " me" : "") + "\" id=\"r" + std::to_string(i) +
               "\"><span class=\"n\">Player " + std::to_string(i) + "</span><span class=\"k\">" +
               std::to_string(i * 3) + "</span><span class=\"d\">" + std::to_string(i % 5) + "</span></div>";
    rml += "</div></body></rml>";
    return rml;
}

// A chat log of 10,000 lines in a 300 px scroll box scrolled to its end.
std::string long_chat_document() {
    std::string rml = "<rml><head><style>body { width: 100%; height: 100%; font-family: DejaVu Sans; font-size: 13px; }"
                      "#log { display: block; width: 500px; height: 300px; overflow-y: auto; line-height: 16px; "
                      "background-color: #00000090; } #log div { display: block; } .name { color: #8cf; }"
                      "</style></head><body><div id='log'>";
    for (int i = 0; i < 10000; ++i)
        rml += "<div><span class='name'>Player" + std::to_string(i % 8) + "</span> says hello number " +
               std::to_string(i) + "</div>";
    return rml + "</div></body></rml>";
}

struct Overlay {
    static constexpr std::uintptr_t kWindow = 0xbe7c;
    VekMP::Gpu::MemorySurface surface{1280, 720};
    QuietSystem system;
    std::unique_ptr<VekMP::Client::WicDx12RenderInterface> renderer;
    Rml::Context* context = nullptr;
    Rml::ElementDocument* doc = nullptr;

    explicit Overlay(const std::string& rml = chat_document()) {
        VekMP::Gpu::register_window_surface(kWindow, &surface);
        Rml::SetSystemInterface(&system);
        renderer = std::make_unique<VekMP::Client::WicDx12RenderInterface>(kWindow, DX12RendererOptions{0, 1, 1});
        renderer->ResizeViewport(1280, 720);
        Rml::SetRenderInterface(renderer.get());
        Rml::Initialise();
        for (const char* f : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"})
            Rml::LoadFontFace(std::string("/usr/share/fonts/truetype/dejavu/") + f);
        context = Rml::CreateContext("bench", {1280, 720});
        doc = context->LoadDocumentFromMemory(rml, "bench.rml");
        doc->Show(Rml::ModalFlag::None, Rml::FocusFlag::None, Rml::ScrollFlag::Auto);
        frame();
    }
    ~Overlay() {
        Rml::RemoveContext("bench");
        Rml::Shutdown();
        renderer.reset();
        VekMP::Gpu::unregister_window_surface(kWindow);
    }
    void frame() {
        context->Update();
        renderer->PrepareFrame();
        renderer->ClearFrame();
        context->Render();
        renderer->PresentFrame();
        renderer->WaitForIdle();
    }
};

void label(benchmark::State& state) {
    state.SetLabel("raster threads=" + std::to_string(VekMP::Gpu::raster_threads()));
}

void BM_OverlayFrameWithChange(benchmark::State& state) {
    Overlay o;
    int i = 0;
    for (auto _ : state) {
        // A scoreboard row moves the highlight, as a score update would.
        o.doc->GetElementById("r" + std::to_string(i % 16))->SetClass("me", false);
        o.doc->GetElementById("r" + std::to_string(++i % 16))->SetClass("me", true);
        o.frame();
    }
    label(state);
}
BENCHMARK(BM_OverlayFrameWithChange)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_OverlayFrameUnchanged(benchmark::State& state) {
    Overlay o;
    for (auto _ : state) o.frame();
    label(state);
}
BENCHMARK(BM_OverlayFrameUnchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_Chat10000Append(benchmark::State& state) {
    Overlay o(long_chat_document());
    Rml::Element* log = o.doc->GetElementById("log");
    log->SetScrollTop(1e9f);
    o.frame();
    int n = 0;
    for (auto _ : state) {
        Rml::ElementPtr line = o.doc->CreateElement("div");
        line->SetInnerRML("<span class='name'>Player" + std::to_string(n % 8) + "</span> a new line " + std::to_string(n));
        ++n;
        log->AppendChild(std::move(line));
        o.frame();
    }
    label(state);
}
BENCHMARK(BM_Chat10000Append)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
