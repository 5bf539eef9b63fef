// Listeners that remove elements, listeners or documents while an event is being delivered.
#include <functional>

#include "tests/ui/ui_harness.hpp"
#include "ui/text/font.hpp"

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

// A face loaded by @font-face goes with the last document whose sheets name it, also while other
// documents' elements and cached text runs still use it by its family: they take another face at
// their next layout instead of reading the freed one.
TEST_F(UiTest, AFontFaceGoesWithTheLastDocumentNamingIt) {
    const std::string mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    files.files["/mem/code.rcss"] = "@font-face { font-family: Code Face; src: url(" + mono + "); }";
    const std::string naming = "<rml><head><link type='text/rcss' href='code.rcss'/></head><body/></rml>";
    // Uses the family without naming the face; inline-block spans keep their text's width.
    Rml::ElementDocument* user = LoadText(
        "<rml><head><style>span { display: inline-block; font-size: 20px; font-family: Code Face; }</style></head>"
        "<body><span id='t'>iiii</span></body></rml>",
        "/mem/user.rml");
    ASSERT_NE(user, nullptr);
    const auto faces = [] { return Rml::Detail::FontEngine::Get().SheetFaceCount(); };
    const auto width = [&] { return user->GetElementById("t")->GetBoxSize().x; };
    const float proportional = width();

    Rml::ElementDocument* a = LoadText(naming, "/mem/a.rml");
    Rml::ElementDocument* b = LoadText(naming, "/mem/b.rml");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(faces(), 1u) << "both documents share one face";
    user->GetElementById("t")->SetInnerRML("iiii");  // laid out again, now in the loaded face
    context->Update();
    context->Render();
    EXPECT_NEAR(width(), 4 * 12.04f, 1.0);

    a->Close();
    context->Update();
    EXPECT_EQ(faces(), 1u) << "b still names it";
    b->Close();
    context->Update();
    EXPECT_EQ(faces(), 0u);
    context->Render();  // the user's text is laid out and drawn again without the face
    EXPECT_NEAR(width(), proportional, 0.5);

    // A later document loads the face again.
    ASSERT_NE(LoadText(naming, "/mem/c.rml"), nullptr);
    EXPECT_EQ(faces(), 1u);
    context->UnloadAllDocuments();
    context->Update();
    EXPECT_EQ(faces(), 0u);
}
