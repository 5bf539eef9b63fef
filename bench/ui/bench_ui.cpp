// Load and lay out a 2,000-element document, the cost of one update after a class change (also
// by document size), of a keystroke in a text field and of a scroll step in a long list.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/ui/ui_bench_support.hpp"
#include "ui/core.hpp"

namespace {


// Rows of a row, a label, a value and a bar: 4 elements per row plus their text (500 rows:
// 2,000 elements). An optional text field sits above the table.
std::string MakeDocument(int rows = 500, bool with_field = false) {
    std::string rml =
        "<rml><head><style>"
        "body { width: 100%; font-family: DejaVu Sans; font-size: 13px; line-height: 18px; }"
        "#table { position: absolute; left: 10px; top: 10px; width: 600px; }"
        ".row { display: flex; align-items: center; height: 24px; padding: 2px 6px; border-bottom: 1px #333; }"
        ".row.selected { background-color: #3050a0; height: 32px; }"
        ".label { width: 200px; }"
        ".value { flex: 1; text-align: right; color: #ccc; }"
        ".bar { width: 80px; height: 8px; margin-left: 10px; border-radius: 4px; background-color: #0a0; }"
        "#field { display: block; width: 300px; height: 20px; }"
        "</style></head><body>" +
        std::string(with_field ? "<input id='field' type='text'/>" : "") + "<div id='table'>";
    for (int i = 0; i < rows; ++i) {
        const std::string n = std::to_string(i);
        rml += "<div class='row' id='r" + n + "'><span class='label'>Entry number " + n +
               "</span><span class='value'>" + std::to_string(i * 37 % 1000) + " points</span><div class='bar'/></div>";
    }
    return rml + "</div></body></rml>";
}

struct Setup : VekBench::ToolkitSetup {
    std::string document = MakeDocument();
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

// The same one-class change in documents of 500 and 32,000 elements: the cost should follow the
// change, not the document.
void BM_ClassChangeBySize(benchmark::State& state) {
    Setup& s = Get();
    const int rows = int(state.range(0));
    Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(MakeDocument(rows), "bench.rml");
    doc->Show();
    s.context->Update();
    Rml::Element* row = doc->GetElementById("r" + std::to_string(rows / 2));
    bool on = false;
    for (auto _ : state) {
        on = !on;
        row->SetClass("selected", on);
        s.context->Update();
    }
    state.counters["elements"] = rows * 4;
    doc->Close();
    s.context->Update();
}
BENCHMARK(BM_ClassChangeBySize)->Arg(125)->Arg(8000)->Unit(benchmark::kMicrosecond);

// The same change followed by a frame: drawing and a hit test should not walk the rows that are
// out of view.
void BM_ClassChangeFrameBySize(benchmark::State& state) {
    Setup& s = Get();
    const int rows = int(state.range(0));
    Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(MakeDocument(rows), "bench.rml");
    doc->Show();
    s.context->Update();
    s.context->Render();
    Rml::Element* row = doc->GetElementById("r" + std::to_string(std::min(rows / 2, 10)));
    bool on = false;
    for (auto _ : state) {
        on = !on;
        row->SetClass("selected", on);
        s.context->Update();
        s.context->ProcessMouseMove(on ? 300 : 301, 100, 0);
        s.context->Render();
    }
    state.counters["elements"] = rows * 4;
    doc->Close();
    s.context->Update();
}
BENCHMARK(BM_ClassChangeFrameBySize)->Arg(125)->Arg(8000)->Unit(benchmark::kMicrosecond);

// A keystroke (typed and erased in turn) in a text field of a 2,000-element document, with the
// update that follows; compare with BM_FullRelayout2000.
void BM_KeystrokeInField2000(benchmark::State& state) {
    Setup& s = Get();
    Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(MakeDocument(500, true), "bench.rml");
    doc->Show();
    s.context->Update();
    doc->GetElementById("field")->Focus();
    bool typed = false;
    for (auto _ : state) {
        typed = !typed;
        if (typed) s.context->ProcessTextInput("a");
        else s.context->ProcessKeyDown(Rml::Input::KI_BACK, 0);
        s.context->Update();
    }
    doc->Close();
    s.context->Update();
}
BENCHMARK(BM_KeystrokeInField2000)->Unit(benchmark::kMicrosecond);

std::string MakeList() {
    std::string rml = "<rml><head><style>body { width: 100%; height: 100%; font-family: DejaVu Sans; font-size: 13px; }"
                      "#list { display: block; width: 400px; height: 360px; overflow-y: auto; }"
                      ".row { display: block; height: 18px; }</style></head><body><div id='list'>";
    for (int i = 0; i < 1000; ++i) rml += "<div class='row'>Row " + std::to_string(i) + "</div>";
    return rml + "</div></body></rml>";
}

// A full layout of a 1,000-row scrolling list, and one wheel step with its update and frame.
void BM_ListFullLayout1000(benchmark::State& state) {
    Setup& s = Get();
    Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(MakeList(), "list.rml");
    doc->Show();
    s.context->Update();
    int w = 1280;
    for (auto _ : state) {
        w = w == 1280 ? 1281 : 1280;
        s.context->SetDimensions({w, 720});
        s.context->Update();
    }
    doc->Close();
    s.context->Update();
}
BENCHMARK(BM_ListFullLayout1000)->Unit(benchmark::kMicrosecond);

void BM_ListScrollStep1000(benchmark::State& state) {
    Setup& s = Get();
    s.context->SetDimensions({1280, 720});
    Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(MakeList(), "list.rml");
    doc->Show();
    s.context->Update();
    s.context->ProcessMouseMove(100, 100, 0);
    float direction = 1;
    Rml::Element* list = doc->GetElementById("list");
    for (auto _ : state) {
        if (list->GetScrollTop() >= list->GetScrollHeight() - list->GetClientHeight()) direction = -1;
        if (list->GetScrollTop() <= 0) direction = 1;
        s.context->ProcessMouseWheel(direction, 0);
        s.context->Update();
    }
    doc->Close();
    s.context->Update();
}
BENCHMARK(BM_ListScrollStep1000)->Unit(benchmark::kMicrosecond);

// A chat log of 10,000 lines, each a coloured name span and its text, in a 300 px scroll box
// scrolled to its end: one frame (update and draw) when nothing changed, and one with a line
// appended. Goals: 0.5 ms and 2 ms.
std::string MakeChat(int lines) {
    std::string rml = "<rml><head><style>body { width: 100%; height: 100%; font-family: DejaVu Sans; font-size: 13px; }"
                      "#log { display: block; width: 500px; height: 300px; overflow-y: auto; line-height: 16px; }"
                      "#log div { display: block; } .name { color: #8cf; }</style></head><body><div id='log'>";
    for (int i = 0; i < lines; ++i)
        rml += "<div><span class='name'>Player" + std::to_string(i % 8) + "</span> says hello number " + std::to_string(i) + "</div>";
    return rml + "</div></body></rml>";
}

struct Chat {
    Rml::ElementDocument* doc = nullptr;
    Rml::Element* log = nullptr;
    explicit Chat(Setup& s) {
        s.context->SetDimensions({1280, 720});
        doc = s.context->LoadDocumentFromMemory(MakeChat(10000), "chat.rml");
        doc->Show();
        log = doc->GetElementById("log");
        s.context->Update();
        log->SetScrollTop(1e9f);
        s.context->Update();
        s.context->Render();
    }
};

void BM_ChatFrameIdle10000(benchmark::State& state) {
    Setup& s = Get();
    Chat chat(s);
    for (auto _ : state) {
        s.context->Update();
        s.context->Render();
    }
    chat.doc->Close();
    s.context->Update();
}
BENCHMARK(BM_ChatFrameIdle10000)->Unit(benchmark::kMicrosecond);

void BM_ChatFrameAppend10000(benchmark::State& state) {
    Setup& s = Get();
    Chat chat(s);
    int n = 0;
    for (auto _ : state) {
        Rml::ElementPtr line = chat.doc->CreateElement("div");
        line->SetInnerRML("<span class='name'>Player" + std::to_string(n % 8) + "</span> a new line " + std::to_string(n));
        ++n;
        chat.log->AppendChild(std::move(line));
        s.context->Update();
        s.context->Render();
    }
    chat.doc->Close();
    s.context->Update();
}
BENCHMARK(BM_ChatFrameAppend10000)->Unit(benchmark::kMicrosecond);

// One class change in a flex column of 500 and 32,000 rows: the cost should follow the change
// (goal: under 2x from 500 to 32,000), as in block flow.
std::string MakeFlexColumn(int rows) {
    std::string rml = "<rml><head><style>body { width: 100%; font-family: DejaVu Sans; font-size: 13px; }"
                      "#col { display: flex; flex-direction: column; width: 400px; }"
                      ".row { height: 18px; } .row.selected { height: 24px; background-color: #3050a0; }"
                      "</style></head><body><div id='col'>";
    for (int i = 0; i < rows; ++i) rml += "<div class='row' id='r" + std::to_string(i) + "'>Row " + std::to_string(i) + "</div>";
    return rml + "</div></body></rml>";
}

void BM_FlexColumnClassChange(benchmark::State& state) {
    Setup& s = Get();
    const int rows = int(state.range(0));
    Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(MakeFlexColumn(rows), "flex.rml");
    doc->Show();
    s.context->Update();
    Rml::Element* row = doc->GetElementById("r" + std::to_string(rows / 2));
    bool on = false;
    int laid_out = 0;
    for (auto _ : state) {
        on = !on;
        row->SetClass("selected", on);
        s.context->Update();
        laid_out = s.context->GetLastUpdateStatistics().elements_laid_out;
    }
    state.counters["laid_out"] = laid_out;
    doc->Close();
    s.context->Update();
}
BENCHMARK(BM_FlexColumnClassChange)->Arg(500)->Arg(32000)->Unit(benchmark::kMicrosecond);

// A frame (clock step, update and draw) of a 2,000-row page while 200 of its bars run a width and
// a colour transition. Goal: under 0.5 ms in the toolkit.
void BM_TransitionsFrame2000(benchmark::State& state) {
    Setup& s = Get();
    s.context->SetDimensions({1280, 720});
    Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(MakeDocument(2000), "transitions.rml");
    doc->Show();
    double clock = 1;
    s.system.clock = clock;
    s.context->Update();
    s.context->Render();
    for (int i = 0; i < 2000; i += 10) {
        Rml::Element* bar = doc->GetElementById("r" + std::to_string(i))->GetLastChild();
        bar->SetProperty("transition", "width 100000s linear, background-color 100000s linear");
    }
    s.context->Update();
    for (int i = 0; i < 2000; i += 10) {
        Rml::Element* bar = doc->GetElementById("r" + std::to_string(i))->GetLastChild();
        bar->SetProperty("width", "160px");
        bar->SetProperty("background-color", "#c00000");
    }
    s.context->Update();
    int restyled = 0;
    for (auto _ : state) {
        clock += 1.0 / 60;
        s.system.clock = clock;
        s.context->Update();
        s.context->Render();
        restyled = s.context->GetLastUpdateStatistics().elements_restyled;
    }
    state.counters["restyled"] = restyled;
    s.system.clock = -1;
    doc->Close();
    s.context->Update();
}
BENCHMARK(BM_TransitionsFrame2000)->Unit(benchmark::kMicrosecond);

// Console output plus the processor time per iteration of each run, for the goals at the end.
class GoalReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.iterations == 0) continue;
            cpu_us_[run.benchmark_name()] = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e6;
        }
    }
    double cpu_us(const std::string& name) const {
        const auto it = cpu_us_.find(name);
        return it == cpu_us_.end() ? -1.0 : it->second;
    }

private:
    std::map<std::string, double> cpu_us_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    GoalReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double frame = reporter.cpu_us("BM_TransitionsFrame2000");
    if (frame >= 0)
        std::printf("a frame with 200 running transitions on a 2,000-row page costs under 0.5 ms in the toolkit: "
                    "%.3f ms processor time: %s\n", frame / 1000, frame < 500 ? "met" : "NOT MET");
    benchmark::Shutdown();
    return 0;
}
