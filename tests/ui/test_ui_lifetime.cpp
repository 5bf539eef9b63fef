// Listeners that remove elements, listeners or documents while an event is being delivered.
#include <functional>

#include "tests/ui/ui_harness.hpp"

using namespace ui_test;

namespace {

struct Callback : Rml::EventListener {
    std::function<void(Rml::Event&)> fn;
    int calls = 0;
    explicit Callback(std::function<void(Rml::Event&)> f = {}) : fn(std::move(f)) {}
    void ProcessEvent(Rml::Event& e) override {
        ++calls;
        if (fn) fn(e);
    }
};

const char* kNested = "<rml><body><div id='a'><div id='b'><p id='c'>x</p></div></div></body></rml>";

}  // namespace

// A document closed again from its own unload listener is unloaded once.
TEST_F(UiTest, CloseFromUnloadListenerUnloadsOnce) {
    Rml::ElementDocument* doc = LoadText(kNested);
    ASSERT_NE(doc, nullptr);
    Callback close_again([&](Rml::Event& e) { static_cast<Rml::ElementDocument*>(e.GetCurrentElement())->Close(); });
    doc->AddEventListener("unload", &close_again);
    doc->Close();
    context->Update();
    EXPECT_EQ(close_again.calls, 1);
    EXPECT_EQ(context->GetNumDocuments(), 0);
    context->Update();
}
