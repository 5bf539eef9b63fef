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

// A listener may replace the content that holds the event's target: delivery stops at the
// elements that are gone instead of reading freed memory.
TEST_F(UiTest, ListenerRemovingThePathEndsDelivery) {
    Rml::ElementDocument* doc = LoadText(kNested);
    ASSERT_NE(doc, nullptr);
    Callback later;
    doc->GetElementById("b")->AddEventListener("click", &later, true);
    doc->GetElementById("c")->AddEventListener("click", &later);
    // Capture phase on the context root: the document's content goes before the event reaches it.
    Callback clear_in_capture([&](Rml::Event&) { doc->SetInnerRML("<p id='d'>y</p>"); });
    context->AddEventListener("click", &clear_in_capture, true);
    doc->GetElementById("c")->DispatchEvent("click", {});
    EXPECT_EQ(clear_in_capture.calls, 1);
    EXPECT_EQ(later.calls, 0);
    context->RemoveEventListener("click", &clear_in_capture, true);

    // Bubble phase: the target goes while ancestors are still to be visited.
    doc->SetInnerRML("<div id='a'><p id='c'>x</p></div>");
    Callback on_doc;
    doc->AddEventListener("click", &on_doc);
    Callback clear_in_bubble([&](Rml::Event&) { doc->GetElementById("a")->SetInnerRML(""); });
    doc->GetElementById("a")->AddEventListener("click", &clear_in_bubble);
    doc->GetElementById("c")->DispatchEvent("click", {});
    EXPECT_EQ(clear_in_bubble.calls, 1);
    EXPECT_EQ(on_doc.calls, 0);  // the target is gone: the event ends
    context->UnloadAllDocuments();  // before the listeners go out of scope
    context->Update();
}

// A listener that removes a later listener of the same element keeps it from being called.
TEST_F(UiTest, ListenerRemovedDuringDeliveryIsNotCalled) {
    Rml::ElementDocument* doc = LoadText(kNested);
    ASSERT_NE(doc, nullptr);
    Rml::Element* c = doc->GetElementById("c");
    auto second = std::make_unique<Callback>();
    Callback first([&](Rml::Event&) {
        c->RemoveEventListener("click", second.get());
        second.reset();
    });
    c->AddEventListener("click", &first);
    c->AddEventListener("click", second.get());
    c->DispatchEvent("click", {});
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second, nullptr);
    context->UnloadAllDocuments();
    context->Update();
}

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
