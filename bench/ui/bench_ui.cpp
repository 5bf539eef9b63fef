// Load and lay out a 2,000-element document, then the cost of one update after a class change.
#include <benchmark/benchmark.h>

#include <string>

#include "ui/core.hpp"

namespace {

class NullRender : public Rml::RenderInterface {
public:
    uintptr_t next = 1;
    Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex>, Rml::Span<const int>) override { return next++; }
    void RenderGeometry(Rml::CompiledGeometryHandle, Rml::Vector2f, Rml::TextureHandle) override {}
    void ReleaseGeometry(Rml::CompiledGeometryHandle) override {}
    Rml::TextureHandle LoadTexture(Rml::Vector2i&, const std::string&) override { return 0; }
    Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte>, Rml::Vector2i) override { return next++; }
    void ReleaseTexture(Rml::TextureHandle) override {}
    void EnableScissorRegion(bool) override {}
    void SetScissorRegion(Rml::Rectanglei) override {}
};

class QuietSystem : public Rml::SystemInterface {
public:
    bool LogMessage(Rml::Log::Type, const std::string&) override { return true; }
};

// 500 rows of a row, a label, a value and a bar: 2,000 elements plus their text.
std::string MakeDocument() {
    std::string rml =
        "<rml><head><style>"
        "body { width: 100%; font-family: DejaVu Sans; font-size: 13px; line-height: 18px; }"
        "#table { position: absolute; left: 10px; top: 10px; width: 600px; }"
        ".row { display: flex; align-items: center; height: 24px; padding: 2px 6px; border-bottom: 1px #333; }"
        ".row.selected { background-color: #3050a0; height: 32px; }"
        ".label { width: 200px; }"
        ".value { flex: 1; text-align: right; color: #ccc; }"
        ".bar { width: 80px; height: 8px; margin-left: 10px; border-radius: 4px; background-color: #0a0; }"
        "</style></head><body><div id='table'>";
    for (int i = 0; i < 500; ++i) {
        const std::string n = std::to_string(i);
        rml += "<div class='row' id='r" + n + "'><span class='label'>Entry number " + n +
               "</span><span class='value'>" + std::to_string(i * 37 % 1000) + " points</span><div class='bar'/></div>";
    }
    return rml + "</div></body></rml>";
}

struct Setup {
    NullRender render;
    QuietSystem system;
    Rml::Context* context = nullptr;
    std::string document = MakeDocument();
    Setup() {
        Rml::SetRenderInterface(&render);
        Rml::SetSystemInterface(&system);
        Rml::Initialise();
        Rml::LoadFontFace("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        context = Rml::CreateContext("bench", {1280, 720});
    }
    ~Setup() { Rml::Shutdown(); }
};

Setup& Get() {
    static Setup s;
    return s;
}

void BM_LoadAndLayout2000(benchmark::State& state) {
    Setup& s = Get();
    for (auto _ : state) {
        Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(s.document, "bench.rml");
        doc->Show();
        s.context->Update();
        benchmark::DoNotOptimize(doc->GetElementById("r499")->GetAbsoluteOffset().y);
        state.PauseTiming();
        doc->Close();
        s.context->Update();
        state.ResumeTiming();
    }
    state.counters["elements"] = 2000;
}
BENCHMARK(BM_LoadAndLayout2000)->Unit(benchmark::kMillisecond);

void BM_FullRelayout2000(benchmark::State& state) {
    Setup& s = Get();
    Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(s.document, "bench.rml");
    doc->Show();
    s.context->Update();
    int w = 1280;
    for (auto _ : state) {
        w = w == 1280 ? 1281 : 1280;  // a new viewport restyles and lays out everything
        s.context->SetDimensions({w, 720});
        s.context->Update();
    }
    doc->Close();
    s.context->Update();
}
BENCHMARK(BM_FullRelayout2000)->Unit(benchmark::kMillisecond);

void BM_ClassChangeUpdate2000(benchmark::State& state) {
    Setup& s = Get();
    Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(s.document, "bench.rml");
    doc->Show();
    s.context->Update();
    Rml::Element* row = doc->GetElementById("r250");
    bool on = false;
    int restyled = 0, laid_out = 0;
    for (auto _ : state) {
        on = !on;
        row->SetClass("selected", on);
        s.context->Update();
        restyled = s.context->GetLastUpdateStatistics().elements_restyled;
        laid_out = s.context->GetLastUpdateStatistics().elements_laid_out;
    }
    state.counters["restyled"] = restyled;
    state.counters["laid_out"] = laid_out;
    doc->Close();
    s.context->Update();
}
BENCHMARK(BM_ClassChangeUpdate2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
