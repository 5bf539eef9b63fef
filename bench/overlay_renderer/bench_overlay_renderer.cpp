// Overlay frames at 1280 x 720 through the toolkit, the renderer and the GPU layer until the picture
// is presented, side by side on our software rasteriser and on the Vulkan device (lavapipe on a
// machine without a graphics card): a chat panel of 100 lines with a scoreboard (a frame with a
// change, and one with nothing changed) and a chat log of 10,000 lines with a line appended.
// Each case reports the processor time of the whole process (every thread: the raster threads,
// the Vulkan driver's) and the wall time per frame; the summary at the end checks the goals.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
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
body.tint { background-color: #00000001; }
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

// One 8 x 8 box whose colour changes each frame: the least a changed frame can cost, what each
// implementation pays per frame whatever is drawn (submission, synchronisation, present).
std::string minimal_document() {
    return "<rml><head><style>body { width: 100%; height: 100%; } #dot { position: absolute; left: 600px; top: 300px; "
           "width: 8px; height: 8px; background-color: #ff0000ff; } #dot.on { background-color: #00ff00ff; }"
           "</style></head><body><div id='dot'/></body></rml>";
}

// 400 static elements with opacity and a transform, each drawn through its own layer, over a
// 20 x 20 grid of the screen; `body.tint` changes under all of them.
std::string layered_document() {
    std::string rml = "<rml><head><style>body { width: 100%; height: 100%; font-family: DejaVu Sans; font-size: 12px; }"
                      ".c { position: absolute; width: 40px; height: 20px; background-color: #3070c0; opacity: 0.6; "
                      "transform: rotate(10deg) scale(1.1); color: #ffffff; } body.tint { background-color: #00000001; }"
                      "</style></head><body>";
    for (int i = 0; i < 400; ++i)
        rml += "<div class='c' style='left: " + std::to_string(20 + (i % 20) * 62) + "px; top: " +
               std::to_string(10 + (i / 20) * 35) + "px;'>" + std::to_string(i) + "</div>";
    return rml + "</body></rml>";
}

using VekMP::Gpu::Backend;

struct Cost {
    double cpu_ms = 0, wall_ms = 0, thread_ms = 0;
    double seconds = 0;  // the run's length
};
// Every run of a case (--benchmark_repetitions); the summary takes the median of each figure over
// the measured runs (not the short ones the library makes to choose the number of iterations).
std::map<std::pair<std::string, Backend>, std::vector<Cost>>& results() {
    static std::map<std::pair<std::string, Backend>, std::vector<Cost>> r;
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double cpu_ms(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Measures the loop of a benchmark per iteration: processor time of the process, wall time, and
// processor time of the calling thread (the toolkit and the renderer recording; the GPU's work and
// the wait for it are elsewhere).
class Meter {
public:
    Meter()
        : cpu_(cpu_ms(CLOCK_PROCESS_CPUTIME_ID)), thread_(cpu_ms(CLOCK_THREAD_CPUTIME_ID)),
          wall_(std::chrono::steady_clock::now()) {}
    void report(benchmark::State& state, const std::string& name, Backend backend) {
        const double n = double(std::max<benchmark::IterationCount>(1, state.iterations()));
        Cost c;
        c.cpu_ms = (cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu_) / n;
        c.thread_ms = (cpu_ms(CLOCK_THREAD_CPUTIME_ID) - thread_) / n;
        c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
        c.wall_ms = c.seconds * 1e3 / n;
        results()[{name, backend}].push_back(c);
        state.counters["cpu_ms"] = c.cpu_ms;
        state.counters["wall_ms"] = c.wall_ms;
        state.counters["caller_ms"] = c.thread_ms;
    }

private:
    double cpu_, thread_;
    std::chrono::steady_clock::time_point wall_;
};

struct Overlay {
    static constexpr std::uintptr_t kWindow = 0xbe7c;
    VekMP::Gpu::MemorySurface surface{1280, 720};
    QuietSystem system;
    std::unique_ptr<VekMP::Client::WicDx12RenderInterface> renderer;
    Rml::Context* context = nullptr;
    Rml::ElementDocument* doc = nullptr;

    explicit Overlay(Backend backend, const std::string& rml = chat_document()) {
        VekMP::Gpu::set_adapters(VekMP::Gpu::backend_adapters(backend));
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

bool available(benchmark::State& state, Backend backend) {
    if (backend == Backend::Vulkan && VekMP::Gpu::backend_adapters(Backend::Vulkan).empty()) {
        state.SkipWithError("no Vulkan device");
        return false;
    }
    return true;
}

void label(benchmark::State& state, Backend backend) {
    if (backend == Backend::Vulkan)
        state.SetLabel("vulkan: " + VekMP::Gpu::vulkan_device_name());
    else
        state.SetLabel("software: raster threads=" + std::to_string(VekMP::Gpu::raster_threads()));
}

void BM_OverlayFrameWithChange(benchmark::State& state) {
    const Backend backend = Backend(state.range(0));
    if (!available(state, backend)) return;
    Overlay o(backend);
    int i = 0;
    Meter meter;
    for (auto _ : state) {
        // A scoreboard row moves the highlight, as a score update would.
        o.doc->GetElementById("r" + std::to_string(i % 16))->SetClass("me", false);
        o.doc->GetElementById("r" + std::to_string(++i % 16))->SetClass("me", true);
        o.frame();
    }
    meter.report(state, "changed frame", backend);
    label(state, backend);
}
BENCHMARK(BM_OverlayFrameWithChange)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every pixel drawn again (the body's tint changes under everything): what a frame after a resize
// or a change over the whole overlay costs.
void BM_OverlayFrameWhole(benchmark::State& state) {
    const Backend backend = Backend(state.range(0));
    if (!available(state, backend)) return;
    Overlay o(backend);
    Rml::Element* body = o.doc;
    bool tint = false;
    Meter meter;
    for (auto _ : state) {
        body->SetClass("tint", tint = !tint);
        o.frame();
    }
    meter.report(state, "whole frame", backend);
    label(state, backend);
}
BENCHMARK(BM_OverlayFrameWhole)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OverlayFrameUnchanged(benchmark::State& state) {
    const Backend backend = Backend(state.range(0));
    if (!available(state, backend)) return;
    Overlay o(backend);
    Meter meter;
    for (auto _ : state) o.frame();
    meter.report(state, "unchanged frame", backend);
    label(state, backend);
}
BENCHMARK(BM_OverlayFrameUnchanged)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OverlayFrameMinimalChange(benchmark::State& state) {
    const Backend backend = Backend(state.range(0));
    if (!available(state, backend)) return;
    Overlay o(backend, minimal_document());
    Rml::Element* dot = o.doc->GetElementById("dot");
    bool on = false;
    Meter meter;
    for (auto _ : state) {
        dot->SetClass("on", on = !on);
        o.frame();
    }
    meter.report(state, "8 x 8 box changed", backend);
    label(state, backend);
}
BENCHMARK(BM_OverlayFrameMinimalChange)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Chat10000Append(benchmark::State& state) {
    const Backend backend = Backend(state.range(0));
    if (!available(state, backend)) return;
    Overlay o(backend, long_chat_document());
    Rml::Element* log = o.doc->GetElementById("log");
    log->SetScrollTop(1e9f);
    o.frame();
    int n = 0;
    Meter meter;
    for (auto _ : state) {
        Rml::ElementPtr line = o.doc->CreateElement("div");
        line->SetInnerRML("<span class='name'>Player" + std::to_string(n % 8) + "</span> a new line " + std::to_string(n));
        ++n;
        log->AppendChild(std::move(line));
        o.frame();
    }
    meter.report(state, "10,000-line chat, line appended", backend);
    label(state, backend);
}
BENCHMARK(BM_Chat10000Append)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The 400 layered elements once drawn: nothing changes from frame to frame.
void BM_LayeredStatic(benchmark::State& state) {
    const Backend backend = Backend(state.range(0));
    if (!available(state, backend)) return;
    Overlay o(backend, layered_document());
    o.frame();
    Meter meter;
    for (auto _ : state) o.frame();
    meter.report(state, "400 layered elements, static", backend);
    label(state, backend);
}
BENCHMARK(BM_LayeredStatic)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same page drawn whole (the body's tint changes under everything): what its first frame costs.
void BM_LayeredWhole(benchmark::State& state) {
    const Backend backend = Backend(state.range(0));
    if (!available(state, backend)) return;
    Overlay o(backend, layered_document());
    bool tint = false;
    Meter meter;
    for (auto _ : state) {
        o.doc->SetClass("tint", tint = !tint);
        o.frame();
    }
    meter.report(state, "400 layered elements, whole", backend);
    label(state, backend);
}
BENCHMARK(BM_LayeredWhole)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

void summary() {
    std::map<std::pair<std::string, Backend>, Cost> r;
    std::size_t runs = 0;
    for (const auto& [key, costs] : results()) {
        std::vector<double> cpu, wall, thread;
        double longest = 0;
        for (const Cost& c : costs) longest = std::max(longest, c.seconds);
        for (const Cost& c : costs) {
            if (c.seconds < longest / 3) continue;
            cpu.push_back(c.cpu_ms);
            wall.push_back(c.wall_ms);
            thread.push_back(c.thread_ms);
        }
        r[key] = {median(cpu), median(wall), median(thread)};
        runs = std::max(runs, cpu.size());
    }
    auto get = [&](const char* name, Backend b) -> const Cost* {
        auto it = r.find({name, b});
        return it == r.end() ? nullptr : &it->second;
    };
    std::printf("\nms per frame (median of %zu runs): processor time of all threads / wall time / processor time of "
                "the calling thread\n",
                runs);
    std::printf("%-34s %28s %28s\n", "", "software", "vulkan");
    for (const char* name : {"changed frame", "unchanged frame", "8 x 8 box changed", "10,000-line chat, line appended",
                             "whole frame", "400 layered elements, static", "400 layered elements, whole"}) {
        std::printf("%-34s", name);
        for (Backend b : {Backend::Software, Backend::Vulkan}) {
            if (const Cost* c = get(name, b)) std::printf(" %8.3f / %7.3f / %7.3f", c->cpu_ms, c->wall_ms, c->thread_ms);
            else std::printf(" %28s", "-");
        }
        std::printf("\n");
    }
    std::printf("\nGoals of the overlay renderer, on the product path (Vulkan: %s; the software rasteriser where no "
                "Vulkan device ran):\n",
                get("changed frame", Backend::Vulkan) ? VekMP::Gpu::vulkan_device_name().c_str() : "not run");
    const Backend main = get("changed frame", Backend::Vulkan) ? Backend::Vulkan : Backend::Software;
    auto verdict = [](bool ok) { return ok ? "met" : "NOT met"; };
    const Cost* sw = get("changed frame", Backend::Software);
    const Cost* vk = get("changed frame", Backend::Vulkan);
    if (sw && vk)
        std::printf("  changed frame, processor time of all threads: %.3f ms on Vulkan, %.3f ms on the software "
                    "rasteriser, %.1fx less (goal: at least 4x less): %s\n",
                    vk->cpu_ms, sw->cpu_ms, sw->cpu_ms / std::max(vk->cpu_ms, 1e-6), verdict(sw->cpu_ms >= 4 * vk->cpu_ms));
    else
        std::printf("  changed frame, processor time against the software rasteriser: not measured (both must run)\n");
    if (const Cost* c = get("unchanged frame", main))
        std::printf("  unchanged frame: %.3f ms wall (goal: under 0.2 ms): %s\n", c->wall_ms, verdict(c->wall_ms < 0.2));
    if (const Cost* c = get("10,000-line chat, line appended", main))
        std::printf("  10,000-line chat with a line appended: %.3f ms wall (goal: under 1 ms): %s\n", c->wall_ms,
                    verdict(c->wall_ms < 1.0));
    if (const Cost* c = get("10,000-line chat, line appended", main))
        std::printf("  (not a goal: of that frame, %.3f ms on the calling thread, the toolkit and the renderer's "
                    "recording)\n",
                    c->thread_ms);
    for (Backend b : {Backend::Vulkan, Backend::Software})
        if (const Cost* c = get("400 layered elements, static", b))
            std::printf("  400 static opacity+transform elements once drawn, %s: %.3f ms wall per frame (goal: under 1 ms "
                        "per frame once drawn): %s\n",
                        b == Backend::Vulkan ? "Vulkan" : "software rasteriser", c->wall_ms, verdict(c->wall_ms < 1.0));
    const Cost* floor = get("8 x 8 box changed", Backend::Vulkan);
    if (sw && floor)
        std::printf("  (the least a changed frame costs on Vulkan, an 8 x 8 box: %.3f ms of processor time; the 4x goal "
                    "needs the whole changed frame under %.3f ms)\n",
                    floor->cpu_ms, sw->cpu_ms / 4);
}

}  // namespace

int main(int argc, char** argv) {
    // Five runs of each case, interleaved in a random order, so that a change of the machine's load
    // falls on both implementations alike (either can be set on the command line).
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true";
    const auto given = [&](const char* flag) {
        return std::any_of(args.begin() + 1, args.end(), [&](const char* a) { return std::strstr(a, flag) != nullptr; });
    };
    if (!given("--benchmark_repetitions")) args.insert(args.begin() + 1, repetitions.data());
    if (!given("--benchmark_enable_random_interleaving")) args.insert(args.begin() + 1, interleave.data());
    argc = int(args.size());
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    summary();
    return 0;
}
