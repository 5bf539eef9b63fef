// Documents a hostile resource may send, within every budget: a paragraph of text with thousands
// of floats written between its words (the whole layout, by float count); a page of 40,000
// nodes under 8,000 rules that all match, where one hover change restyles (the work one update
// does, and the frames until the change has reached every node); a general sibling rule over
// thousands of sibling divs whose first one toggles a class (every later sibling restyles); and
// 20,000 divs under 8 position rules whose list changes (every div restyles).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/common/goals.hpp"
#include "bench/ui/ui_bench_support.hpp"
#include "ui/core.hpp"
#include "ui/element.hpp"

namespace {


struct Setup : VekBench::ToolkitSetup {};

Setup& Get() {
    static Setup s;
    return s;
}

// One paragraph: a few words, a small float with its own text, again and again (3 nodes a float).
std::string MakeFloatText(int floats) {
    std::string rml =
        "<rml><head><style>body { width: 100%; font-family: DejaVu Sans; font-size: 13px; line-height: 16px; }"
        "#text { display: block; width: 600px; }"
        ".f { float: left; width: 30px; height: 12px; margin-right: 4px; }"
        ".r { float: right; width: 30px; height: 12px; }"
        "</style></head><body><div id='text'>";
    for (int i = 0; i < floats; ++i)
        rml += "words of text " + std::to_string(i) + " <span class='" + (i % 3 == 2 ? "r" : "f") + "'>" +
               std::to_string(i % 100) + "</span>";
    return rml + "</div></body></rml>";
}

void BM_FloatTextLayout(benchmark::State& state) {
    Setup& s = Get();
    const std::string rml = MakeFloatText(int(state.range(0)));
    Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(rml, "floats.rml");
    doc->Show();
    s.context->Update();
    int w = 1280;
    for (auto _ : state) {
        w = w == 1280 ? 1281 : 1280;  // a new viewport lays the whole paragraph out again
        s.context->SetDimensions({w, 720});
        s.context->Update();
    }
    state.counters["nodes"] = double(state.range(0)) * 3;
    doc->Close();
    s.context->Update();
}
BENCHMARK(BM_FloatTextLayout)->Arg(1500)->Arg(6000)->Arg(15000)->Unit(benchmark::kMillisecond);

// 20,000 elements with their text (40,001 nodes) under 7,990 rules that all match them, half of
// them only while the page is hovered: the mouse enters or leaves the page.
std::string MakeRuleHeavyPage() {
    std::string rml = "<rml><head><style>body { width: 100%; font-family: DejaVu Sans; font-size: 13px; }"
                      "#page { display: block; width: 800px; } .n { display: block; height: 4px; }";
    for (int i = 0; i < 7990; ++i)
        rml += (i % 2 ? "#page:hover .n { color: #" : ".n { background-color: #") + std::to_string(100000 + i) + "; }";
    rml += "</style></head><body><div id='page'>";
    for (int i = 0; i < 20000; ++i) rml += "<div class='n'>x</div>";
    return rml + "</div></body></rml>";
}

struct RuleHeavyPage {
    Rml::ElementDocument* doc = nullptr;
    explicit RuleHeavyPage(Setup& s) {
        s.context->SetDimensions({1280, 720});
        doc = s.context->LoadDocumentFromMemory(MakeRuleHeavyPage(), "rules.rml");
        doc->Show();
        Settle(s);
    }
    // Updates until one restyles nothing; the number of updates that restyled something.
    static int Settle(Setup& s) {
        int updates = 0;
        for (;;) {
            s.context->Update();
            if (s.context->GetLastUpdateStatistics().elements_restyled == 0 || updates >= 100000) return updates;
            ++updates;
        }
    }
    ~RuleHeavyPage() { doc->Close(); }
};

// One update after the mouse entered or left the page: bounded whatever the change costs.
void BM_RuleHeavyHoverUpdate(benchmark::State& state) {
    Setup& s = Get();
    RuleHeavyPage page(s);
    bool inside = false;
    for (auto _ : state) {
        inside = !inside;
        s.context->ProcessMouseMove(inside ? 10 : 1000, inside ? 10 : 700, 0);
        s.context->Update();
    }
    state.counters["restyled"] = s.context->GetLastUpdateStatistics().elements_restyled;
}
BENCHMARK(BM_RuleHeavyHoverUpdate)->Unit(benchmark::kMillisecond);

// The updates (frames) until one hover change has reached every element.
void BM_RuleHeavyHoverSettle(benchmark::State& state) {
    Setup& s = Get();
    RuleHeavyPage page(s);
    bool inside = false;
    int updates = 0;
    for (auto _ : state) {
        inside = !inside;
        s.context->ProcessMouseMove(inside ? 10 : 1000, inside ? 10 : 700, 0);
        updates = RuleHeavyPage::Settle(s);
    }
    state.counters["updates"] = updates;
}
BENCHMARK(BM_RuleHeavyHoverSettle)->Iterations(1)->Unit(benchmark::kMillisecond);

// One rule `p ~ div` over N sibling divs: a class toggled on the first div restyles all the others.
void BM_GeneralSiblingToggle(benchmark::State& state) {
    Setup& s = Get();
    const int rows = int(state.range(0));
    std::string rml = "<rml><head><style>body { width: 100%; font-family: DejaVu Sans; font-size: 13px; }"
                      "div { display: block; height: 2px; } p ~ div { color: #ff0000; } .on ~ div { height: 3px; }"
                      "</style></head><body><p>start</p>";
    for (int i = 0; i < rows; ++i) rml += "<div>x</div>";
    Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(rml + "</body></rml>", "siblings.rml");
    doc->Show();
    RuleHeavyPage::Settle(s);
    Rml::Element* first = doc->GetChild(1);
    bool on = false;
    int64_t work = 0;
    int settle = 0;
    for (auto _ : state) {
        on = !on;
        first->SetClass("on", on);
        s.context->Update();
        work = s.context->GetLastUpdateStatistics().style_work;
        state.PauseTiming();
        settle = 1 + RuleHeavyPage::Settle(s);
        state.ResumeTiming();
    }
    state.counters["restyle_work"] = double(work);
    state.counters["updates"] = settle;
    doc->Close();
    s.context->Update();
}
BENCHMARK(BM_GeneralSiblingToggle)->Arg(2500)->Arg(4000)->Unit(benchmark::kMillisecond);

std::string MakePositionRulesPage() {
    std::string rml = "<rml><head><style>body { width: 100%; font-family: DejaVu Sans; font-size: 13px; }"
                      "#list div { display: block; height: 2px; }";
    const char* rules[] = {"div:nth-child(2n)", "div:nth-child(3n+1)", "div:nth-last-child(4n+2)", "div:first-child",
                           "div:last-child", "div:nth-child(-n+50)", "div:nth-last-child(odd)", "div:only-child"};
    for (int i = 0; i < 8; ++i) rml += std::string(rules[i]) + " { color: #" + std::to_string(100000 + i) + "; }";
    rml += "</style></head><body><div id='list'>";
    for (int i = 0; i < 20000; ++i) rml += "<div>x</div>";
    return rml + "</div></body></rml>";
}

// That page loaded and shown until every div has its style and box.
void BM_PositionRulesLoad(benchmark::State& state) {
    Setup& s = Get();
    const std::string rml = MakePositionRulesPage();
    for (auto _ : state) {
        Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(rml, "positions.rml");
        doc->Show();
        RuleHeavyPage::Settle(s);
        state.PauseTiming();
        doc->Close();
        s.context->Update();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PositionRulesLoad)->Unit(benchmark::kMillisecond);

// 20,000 divs under 8 position rules: a div appended to the list restyles every div (one update timed).
void BM_PositionRulesListChange(benchmark::State& state) {
    Setup& s = Get();
    Rml::ElementDocument* doc = s.context->LoadDocumentFromMemory(MakePositionRulesPage(), "positions.rml");
    doc->Show();
    RuleHeavyPage::Settle(s);
    Rml::Element* list = doc->GetElementById("list");
    int settle = 0;
    for (auto _ : state) {
        Rml::Element* added = list->AppendChild(doc->CreateElement("div"));
        s.context->Update();
        state.PauseTiming();
        settle = std::max(settle, 1 + RuleHeavyPage::Settle(s));
        list->RemoveChild(added);
        RuleHeavyPage::Settle(s);
        state.ResumeTiming();
    }
    state.counters["updates"] = settle;
    doc->Close();
    s.context->Update();
}
BENCHMARK(BM_PositionRulesListChange)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return VekBench::run_with_goals(
        argc, argv,
        {{"float paragraph of 1,500 floats, whole layout, CPU", "BM_FloatTextLayout", "1500", "cpu_time", "ms", 50},
         {"float paragraph of 6,000 floats, whole layout, CPU", "BM_FloatTextLayout", "6000", "cpu_time", "ms", 200},
         {"float paragraph of 15,000 floats (45,000 nodes), whole layout, CPU", "BM_FloatTextLayout", "15000",
          "cpu_time", "ms", 500},
         {"one update after a hover change on 40,001 nodes under 7,990 rules, CPU", "BM_RuleHeavyHoverUpdate", "",
          "cpu_time", "ms", 50},
         {"updates until that change has reached every node (a second)", "BM_RuleHeavyHoverSettle", "", "updates", "", 60},
         {"that change until it reached every node, CPU", "BM_RuleHeavyHoverSettle", "", "cpu_time", "ms", 1000},
         {"p ~ div over 2,500 divs, the first one's class toggled, CPU", "BM_GeneralSiblingToggle", "2500", "cpu_time",
          "ms", 50},
         {"p ~ div over 4,000 divs, the first one's class toggled, CPU", "BM_GeneralSiblingToggle", "4000", "cpu_time",
          "ms", 50},
         {"updates until that toggle has reached every div", "BM_GeneralSiblingToggle", "4000", "updates", "", 1},
         {"8 position rules over 20,000 divs, a div appended, one update, CPU", "BM_PositionRulesListChange", "",
          "cpu_time", "ms", 50},
         {"updates until that change has reached every div", "BM_PositionRulesListChange", "", "updates", "", 2},
         {"that page of 20,000 divs loaded, styled and laid out, CPU", "BM_PositionRulesLoad", "", "cpu_time", "ms", 500}});
}
