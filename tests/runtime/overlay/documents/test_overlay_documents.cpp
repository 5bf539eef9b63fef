// The overlay's documents, element operations, GUI events and chat panel, on a toolkit context
// with a render interface that only counts.
#include "tests/runtime/overlay/documents/overlay_docs_fixture.hpp"

using namespace VekMP::Client;
using namespace overlay_docs_test;

// An open chat whose input element a script removed still ends when it is closed (by Escape or the
// script) or its document closes: the overlay stops taking the game's input, says the chat closed,
// and what is left of the panel no longer looks open.
// With no font file to be had, initialisation goes on; only the regular and the italic face of
// the interface's family are reported, once each.
TEST_F(OverlayDocs, MissingSystemFontsReportOnlyTheRegularAndItalicFace) {
    struct NoFiles : Rml::FileInterface {
        Rml::FileHandle Open(const Rml::String&) override { return 0; }
        void Close(Rml::FileHandle) override {}
        size_t Read(void*, size_t, Rml::FileHandle) override { return 0; }
        bool Seek(Rml::FileHandle, long, int) override { return false; }
        size_t Tell(Rml::FileHandle) override { return 0; }
    } no_files;
    Rml::SetFileInterface(&no_files);
    testing::internal::CaptureStderr();
    const int loaded = overlay->impl().load_system_fonts();
    const std::string err = testing::internal::GetCapturedStderr();
    Rml::SetFileInterface(&overlay->impl().file_interface);
    EXPECT_EQ(loaded, 0);
    EXPECT_EQ(err, "Could not load Segoe UI for RmlUi.\nCould not load Segoe UI Italic for RmlUi.\n");

    // Some faces missing: each line belongs to its own face (0 regular, 1 semibold, 2 italic).
    struct SomeFiles : Rml::FileInterface {
        Rml::FileInterface* inner = nullptr;
        std::set<std::string> missing;
        Rml::FileHandle Open(const Rml::String& path) override { return missing.count(path) ? 0 : inner->Open(path); }
        void Close(Rml::FileHandle h) override { inner->Close(h); }
        size_t Read(void* b, size_t n, Rml::FileHandle h) override { return inner->Read(b, n, h); }
        bool Seek(Rml::FileHandle h, long o, int w) override { return inner->Seek(h, o, w); }
        size_t Tell(Rml::FileHandle h) override { return inner->Tell(h); }
        size_t Length(Rml::FileHandle h) override { return inner->Length(h); }
    } some_files;
    some_files.inner = &overlay->impl().file_interface;
    const auto& fonts = ResourceFileInterface::system_font_files();
    const struct {
        std::vector<size_t> missing;
        const char* err;
    } cases[] = {
        {{1}, ""},
        {{2}, "Could not load Segoe UI Italic for RmlUi.\n"},
        {{0, 1, 3}, "Could not load Segoe UI for RmlUi.\n"},
    };
    for (const auto& c : cases) {
        some_files.missing.clear();
        for (size_t i : c.missing) some_files.missing.insert(fonts[i]);
        Rml::SetFileInterface(&some_files);
        testing::internal::CaptureStderr();
        const int n = overlay->impl().load_system_fonts();
        const std::string text = testing::internal::GetCapturedStderr();
        Rml::SetFileInterface(&overlay->impl().file_interface);
        EXPECT_EQ(n, int(fonts.size() - c.missing.size())) << c.err;
        EXPECT_EQ(text, c.err);
    }
}

TEST_F(OverlayDocs, AnOpenChatWithoutItsElementsStillCloses) {
    std::vector<bool> states, captures;
    overlay->set_chat_state_callback([&states](bool open) { states.push_back(open); });
    overlay->set_input_capture_callback([&captures](bool on) { captures.push_back(on); });
    overlay->set_chat_hotkey_enabled(true);
    for (const bool by_document_close : {false, true}) {
        SCOPED_TRACE(by_document_close ? "document closed" : "chat closed");
        const std::uint64_t chat = overlay->load_document("chat", Folder("chat"), "ui/chat.rml");
        ASSERT_NE(chat, 0u);
        ASSERT_TRUE(overlay->register_chat("chat", chat, "panel", "chat-input"));
        states.clear();
        captures.clear();
        ASSERT_TRUE(overlay->set_chat_active("chat", true));
        ASSERT_TRUE(overlay->impl().chat_active);
        Rml::ElementDocument* doc = overlay->impl().documents[chat].document;
        Rml::Element* input = doc->GetElementById("chat-input");
        ASSERT_NE(input, nullptr);
        input->GetParentNode()->RemoveChild(input);
        if (by_document_close) {
            EXPECT_TRUE(overlay->close_document("chat", chat));
        } else {
            EXPECT_FALSE(overlay->set_chat_active("chat", false));  // the panel is broken: reported false
            EXPECT_FALSE(doc->GetElementById("panel")->IsClassSet("active"));
            EXPECT_FALSE(doc->IsClassSet("chat-active"));
            EXPECT_FALSE(overlay->set_chat_active("chat", true));  // and cannot open again
            EXPECT_TRUE(overlay->close_document("chat", chat));
        }
        EXPECT_FALSE(overlay->impl().chat_active);
        EXPECT_FALSE(overlay->impl().interactive());
        EXPECT_EQ(states, (std::vector<bool>{true, false}));
        EXPECT_EQ(captures, (std::vector<bool>{true, false}));
    }
}

TEST_F(OverlayDocs, ChatPanelSubmitsAppendsAndCloses) {
    const std::uint64_t chat = overlay->load_document("chat", Folder("chat"), "ui/chat.rml");
    ASSERT_NE(chat, 0u);
    EXPECT_EQ(context->GetDocument("chat"), overlay->impl().documents[chat].document);  // the file stem is the id
    ASSERT_TRUE(overlay->register_chat("chat", chat, "panel", "chat-input"));
    EXPECT_FALSE(overlay->set_chat_active("chat", true));  // hotkey not enabled yet
    overlay->set_chat_hotkey_enabled(true);
    ASSERT_TRUE(overlay->set_chat_active("chat", true));   // what the T hotkey does
    context->Update();
    EXPECT_EQ(context->GetFocusElement()->GetId(), "chat-input");
    context->ProcessTextInput("h");
    context->ProcessTextInput("i");
    Key(In::KI_RETURN);
    ASSERT_EQ(Count("submit"), 1);
    EXPECT_EQ(events.back().resource, "chat");
    EXPECT_EQ(events.back().document, "chat");
    EXPECT_EQ(events.back().element, "chat-input");
    EXPECT_EQ(events.back().value, "hi");

    // The send button is also the form's submit button: one click, one submit.
    events.clear();
    context->Update();
    Rml::Element* send = overlay->impl().documents[chat].document->GetElementById("send");
    const Rml::Vector2f p = send->GetAbsoluteOffset() + Rml::Vector2f(5, 5);
    context->ProcessMouseMove(int(p.x), int(p.y), 0);
    context->ProcessMouseButtonDown(0, 0);
    context->ProcessMouseButtonUp(0, 0);
    EXPECT_EQ(Count("submit"), 1);
    EXPECT_EQ(Count("click"), 1);

    ASSERT_TRUE(overlay->append_chat_message("chat", chat, "messages", "Alice: hi", "chat-message", "#FF8800"));
    Rml::Element* list = overlay->impl().documents[chat].document->GetElementById("messages");
    ASSERT_EQ(list->GetNumChildren(), 1);
    Rml::Element* msg = list->GetChild(0);
    // Time, author and body spans, nothing between them (the style sheet spaces them).
    ASSERT_EQ(msg->GetNumChildren(), 3);
    EXPECT_EQ(msg->GetChild(0)->GetClassNames(), "message-time");
    EXPECT_EQ(msg->GetChild(0)->GetChild(0)->GetText().size(), 5u);
    EXPECT_EQ(msg->GetChild(1)->GetClassNames(), "message-author");
    EXPECT_EQ(msg->GetChild(1)->GetChild(0)->GetText(), "Alice");
    EXPECT_EQ(msg->GetChild(2)->GetClassNames(), "message-body");
    EXPECT_EQ(msg->GetChild(2)->GetChild(0)->GetText(), "hi");
    EXPECT_EQ(msg->GetChild(1)->GetProperty("color"), "rgba(255,136,0,255)");
    EXPECT_EQ(msg->GetChild(2)->GetProperty("color"), "rgba(255,136,0,255)");
    EXPECT_NE(msg->GetChild(0)->GetProperty("color"), "rgba(255,136,0,255)");
    // Other formats: a system body with the whole text; markup stays text.
    for (const char* text : {":x", "no colon", "<b>Bob</b>: hey"})
        ASSERT_TRUE(overlay->append_chat_message("chat", chat, "messages", text, "", "#12345"));
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(list->GetChild(i)->GetNumChildren(), 2);
        EXPECT_EQ(list->GetChild(i)->GetChild(1)->GetClassNames(), "message-body system-body");
    }
    EXPECT_EQ(list->GetChild(3)->GetChild(1)->GetChild(0)->GetText(), "<b>Bob</b>: hey");

    chat_states.clear();
    ASSERT_TRUE(overlay->close_document("chat", chat));
    EXPECT_EQ(chat_states, std::vector<bool>{false});
    EXPECT_FALSE(overlay->impl().chat.has_value());
    EXPECT_FALSE(overlay->show_document("chat", chat));
}

TEST_F(OverlayDocs, ResourcesReachOnlyTheirOwnDocuments) {
    const std::uint64_t shop = overlay->load_document("shop", Folder("shop"), "ui/shop.rml");
    const std::uint64_t chat = overlay->load_document("chat", Folder("chat"), "ui/chat.rml");
    ASSERT_NE(shop, 0u);
    ASSERT_NE(chat, 0u);
    EXPECT_NE(shop, chat);
    // Loading another resource's file, or with an unsafe path, fails.
    EXPECT_EQ(overlay->load_document("chat", Folder("shop"), "ui/shop.rml"), 0u);
    for (const char* bad : {"ui/../ui/chat.rml", "ui\\chat.rml", "/ui/chat.rml", "ui//chat.rml", "c:chat.rml"})
        EXPECT_EQ(overlay->load_document("chat", Folder("chat"), bad), 0u) << bad;

    overlay->set_chat_hotkey_enabled(true);
    ASSERT_TRUE(overlay->register_chat("chat", chat, "panel", "chat-input"));
    EXPECT_EQ(overlay->get_element_value("shop", shop, "secret"), "hunter2");
    // The chat resource tries everything on the shop's document.
    EXPECT_EQ(overlay->get_element_value("chat", shop, "secret"), "");
    EXPECT_FALSE(overlay->set_element_value("chat", shop, "secret", "x"));
    EXPECT_FALSE(overlay->set_element_inner_rml("chat", shop, "row3", "<b>pwned</b>"));
    EXPECT_FALSE(overlay->set_element_attribute("chat", shop, "row3", "class", "x"));
    EXPECT_EQ(overlay->get_element_attribute("chat", shop, "secret", "value"), "");
    EXPECT_FALSE(overlay->set_element_class("chat", shop, "row3", "x", true));
    EXPECT_FALSE(overlay->focus_element("chat", shop, "secret"));
    EXPECT_FALSE(overlay->show_document("chat", shop));
    EXPECT_FALSE(overlay->hide_document("chat", shop));
    EXPECT_FALSE(overlay->close_document("chat", shop));
    EXPECT_FALSE(overlay->append_chat_message("chat", shop, "row3", "x", "", ""));
    // ... and the shop on the chat's registration and input.
    EXPECT_FALSE(overlay->register_chat("shop", shop, "row3", "secret"));
    EXPECT_FALSE(overlay->set_chat_active("shop", true));
    EXPECT_EQ(overlay->impl().chat->resource_name, "chat");
    ASSERT_TRUE(overlay->set_input_active("chat", chat, true, ""));
    EXPECT_FALSE(overlay->set_input_active("shop", shop, false, ""));  // cannot release the chat's input
    EXPECT_FALSE(overlay->set_input_active("shop", shop, true, ""));   // nor take it over
    EXPECT_TRUE(overlay->impl().script_input_active);
    EXPECT_TRUE(overlay->set_input_active("chat", chat, false, ""));
    EXPECT_TRUE(overlay->show_document("shop", shop));

    // Limits: attribute names and sizes, inner RML and text per call.
    EXPECT_FALSE(overlay->set_element_attribute("shop", shop, "row3", "onClick", "x"));
    EXPECT_FALSE(overlay->set_element_attribute("shop", shop, "row3", std::string(65, 'a'), "x"));
    EXPECT_TRUE(overlay->set_element_attribute("shop", shop, "row3", "aria:label", std::string(16384, 'v')));
    EXPECT_FALSE(overlay->set_element_attribute("shop", shop, "row3", "data-x", std::string(16385, 'v')));
    EXPECT_FALSE(overlay->set_element_inner_rml("shop", shop, "row3", std::string(kMaxGuiMarkupBytes + 1, 'x')));
    EXPECT_FALSE(overlay->set_element_value("shop", shop, "secret", std::string(kMaxGuiTextBytes + 1, 'x')));
    EXPECT_FALSE(overlay->set_element_value("shop", shop, "row3", "x"));  // not a form control
    EXPECT_FALSE(overlay->show_document("shop", 0));
}

// Any document of the resource holding the input gives it back or takes it over (the owner is
// replaced); a document of another resource does neither.
TEST_F(OverlayDocs, InputIsGivenBackByAnyDocumentOfTheHoldingResource) {
    const std::uint64_t first = overlay->load_document("shop", Folder("shop"), "ui/shop.rml");
    const std::uint64_t second = overlay->load_document("shop", Folder("shop"), "ui/shop.rml");
    const std::uint64_t other = overlay->load_document("chat", Folder("chat"), "ui/chat.rml");
    ASSERT_TRUE(first != 0 && second != 0 && other != 0);
    std::vector<bool> captures;
    overlay->set_input_capture_callback([&captures](bool on) { captures.push_back(on); });
    EXPECT_FALSE(overlay->set_input_active("shop", first, true, ""));  // before the world is ready
    EXPECT_TRUE(overlay->set_input_active("shop", first, false, ""));  // giving back succeeds at any time
    overlay->set_chat_hotkey_enabled(true);
    // Taking the input closes an open chat; the overlay stays interactive, so no second capture.
    ASSERT_TRUE(overlay->register_chat("chat", other, "panel", "chat-input"));
    ASSERT_TRUE(overlay->set_chat_active("chat", true));
    chat_states.clear();
    ASSERT_TRUE(overlay->set_input_active("shop", first, true, ""));
    EXPECT_FALSE(overlay->impl().chat_active);
    EXPECT_EQ(chat_states, std::vector<bool>{false});
    EXPECT_FALSE(overlay->set_chat_active("chat", true));  // refused while a document holds input
    EXPECT_FALSE(overlay->set_input_active("chat", other, false, ""));
    EXPECT_FALSE(overlay->set_input_active("chat", other, true, ""));
    EXPECT_EQ(overlay->impl().input_owner_document, first);
    ASSERT_TRUE(overlay->set_input_active("shop", second, true, ""));
    EXPECT_EQ(overlay->impl().input_owner_document, second);
    ASSERT_TRUE(overlay->set_input_active("shop", first, false, ""));
    EXPECT_FALSE(overlay->impl().script_input_active);
    EXPECT_FALSE(overlay->impl().input_owner_document.has_value());
    EXPECT_EQ(captures, (std::vector<bool>{true, false}));
    // Free again: the other resource may take it.
    EXPECT_TRUE(overlay->set_input_active("chat", other, true, ""));
}

// A change is reported with the value of the element it is attributed to, also when an element
// before it has the same id.
TEST_F(OverlayDocs, AnEventCarriesTheValueOfItsOwnElement) {
    const std::uint64_t chat = overlay->load_document("chat", Folder("chat"), "ui/chat.rml");
    ASSERT_NE(chat, 0u);
    ASSERT_TRUE(overlay->set_element_inner_rml("chat", chat, "messages",
                                               "<div id='dup'>x</div><input id='dup' type='text' value='typed'/>"));
    Rml::Element* list = overlay->impl().documents[chat].document->GetElementById("messages");
    ASSERT_EQ(list->GetNumChildren(), 2);
    list->GetChild(1)->DispatchEvent("change", {});
    ASSERT_EQ(Count("change"), 1);
    EXPECT_EQ(events.back().element, "dup");
    EXPECT_EQ(events.back().value, "typed");
    // A change reports the control's current value, whatever value the event carries.
    list->GetChild(1)->DispatchEvent("change", {{"value", Rml::Variant(std::string("from the event"))}});
    ASSERT_EQ(Count("change"), 2);
    EXPECT_EQ(events.back().value, "typed");
}

// A click, change or submit outside the chat is named by the first element with an id from its
// target up; the document element only when nothing below it has one, and nothing at all when the
// document element has none either.
TEST_F(OverlayDocs, AnEventIsNamedByTheNearestElementWithAnId) {
    const std::uint64_t shop = overlay->load_document("shop", Folder("shop"), "ui/shop.rml");
    ASSERT_NE(shop, 0u);
    Rml::ElementDocument* doc = overlay->impl().documents[shop].document;
    Rml::Element* span = doc->GetElementById("row3")->GetFirstChild();
    ASSERT_NE(span, nullptr);
    Rml::Element* bare = doc->AppendChild(doc->CreateElement("p"));
    for (const char* kind : {"click", "change", "submit"}) {
        events.clear();
        span->DispatchEvent(kind, {});
        bare->DispatchEvent(kind, {});
        ASSERT_EQ(events.size(), 2u) << kind;
        EXPECT_EQ(events[0].kind, kind);
        EXPECT_EQ(events[0].resource, "shop");
        EXPECT_EQ(events[0].document, "shop");
        EXPECT_EQ(events[0].element, "row3");
        EXPECT_EQ(events[0].value, "");  // not a form control
        EXPECT_EQ(events[1].element, "shop");
    }
    events.clear();
    doc->SetId("");
    bare->DispatchEvent("click", {});
    EXPECT_TRUE(events.empty()) << "raised for an element without an id";
}

// Without a GUI event callback the events of a document go nowhere.
TEST_F(OverlayDocs, EventsWithoutACallbackGoNowhere) {
    const std::uint64_t shop = overlay->load_document("shop", Folder("shop"), "ui/shop.rml");
    ASSERT_NE(shop, 0u);
    overlay->set_gui_event_callback({});
    Rml::Element* row = overlay->impl().documents[shop].document->GetElementById("row3");
    for (const char* type : {"click", "change", "submit"}) EXPECT_NO_THROW(row->DispatchEvent(type, {})) << type;
    EXPECT_TRUE(events.empty());
}

TEST_F(OverlayDocs, ScriptInputEvents) {
    const std::uint64_t shop = overlay->load_document("shop", Folder("shop"), "ui/shop.rml");
    ASSERT_TRUE(overlay->show_document("shop", shop));
    context->Update();
    context->ProcessMouseMove(2, 2, 0);
    context->ProcessKeyDown(In::KI_Z, In::KM_CTRL);
    context->ProcessKeyDown(In::KI_X, 0);  // not in the key table
    context->ProcessMouseWheel(-1, 0);
    context->ProcessMouseButtonDown(1, 0);
    context->ProcessMouseButtonUp(1, 0);
    std::vector<std::string> values;
    for (const auto& e : events)
        if (e.kind == "input") values.push_back(e.value);
    EXPECT_EQ(values, (std::vector<std::string>{"ctrl+z", "wheel:-1.000000", "mousedown:1", "mouseup:1"}));
    // Escape goes to the resource whose document holds the input, naming that document.
    events.clear();
    overlay->impl().raise_escape_event();
    EXPECT_EQ(Count("escape"), 0);  // no document holds the input
    overlay->set_chat_hotkey_enabled(true);  // the world is ready
    ASSERT_TRUE(overlay->set_input_active("shop", shop, true, ""));
    overlay->impl().raise_escape_event();
    ASSERT_EQ(Count("escape"), 1);
    EXPECT_EQ(events.back().resource, "shop");
    EXPECT_EQ(events.back().document, "shop");
    EXPECT_EQ(events.back().element, "");
    ASSERT_TRUE(overlay->set_input_active("shop", shop, false, ""));
    // Typing into a form control is not script input.
    events.clear();
    overlay->impl().documents[shop].document->GetElementById("secret")->Focus();
    context->ProcessKeyDown(In::KI_Z, In::KM_CTRL);
    EXPECT_EQ(Count("input"), 0);
}

// Script input is named like the other events, by the nearest element with an id below the
// document element, else the document element.
TEST_F(OverlayDocs, ScriptInputIsNamedByItsElement) {
    const std::uint64_t shop = overlay->load_document("shop", Folder("shop"), "ui/shop.rml");
    ASSERT_NE(shop, 0u);
    Rml::ElementDocument* doc = overlay->impl().documents[shop].document;
    Rml::Element* bare = doc->AppendChild(doc->CreateElement("p"));
    const Rml::Dictionary key{{"key_identifier", Rml::Variant(int(In::KI_Z))}};
    doc->GetElementById("row3")->GetFirstChild()->DispatchEvent("keydown", key);
    bare->DispatchEvent("keydown", key);
    ASSERT_EQ(Count("input"), 2);
    EXPECT_EQ(events[0].element, "row3");
    EXPECT_EQ(events[0].value, "z");
    EXPECT_EQ(events[1].element, "shop");
}

// Showing, hiding and closing documents, and input taken and given back through them.
class OverlayDocsLifecycle : public OverlayDocs {
protected:
    void SetUp() override {
        more_files = [this](DownloadedResources& res) {
            // "TRUE" is not "true": no script input from this document.
            Add(res, "loud", "ui/loud.rml", "<rml><body data-script-input='TRUE'><div id='pad'>x</div></body></rml>");
        };
        OverlayDocs::SetUp();
    }
};

TEST_F(OverlayDocsLifecycle, ShowHideCloseAndInputThroughDocuments) {
    const std::uint64_t shop = overlay->load_document("shop", Folder("shop"), "ui/shop.rml");
    const std::uint64_t chat = overlay->load_document("chat", Folder("chat"), "ui/chat.rml");
    const std::uint64_t loud = overlay->load_document("loud", Folder("loud"), "ui/loud.rml");
    ASSERT_TRUE(shop && chat && loud);
    Rml::ElementDocument* shop_doc = overlay->impl().documents[shop].document;
    Rml::ElementDocument* chat_doc = overlay->impl().documents[chat].document;

    // Showing leaves the focus where it is; hiding hides.
    ASSERT_TRUE(overlay->show_document("chat", chat));
    ASSERT_TRUE(chat_doc->GetElementById("chat-input")->Focus());
    ASSERT_TRUE(overlay->show_document("shop", shop));
    EXPECT_EQ(context->GetFocusElement(), chat_doc->GetElementById("chat-input")) << "showing took the focus";
    EXPECT_TRUE(shop_doc->IsVisible());
    ASSERT_TRUE(overlay->hide_document("shop", shop));
    EXPECT_FALSE(shop_doc->IsVisible());
    ASSERT_TRUE(overlay->show_document("shop", shop));

    // A document without data-script-input="true" exactly raises no input events.
    ASSERT_TRUE(overlay->show_document("loud", loud));
    context->Update();
    Rml::Element* pad = overlay->impl().documents[loud].document->GetElementById("pad");
    pad->DispatchEvent("keydown", {{"key_identifier", Rml::Variant(int(In::KI_Z))}, {"ctrl_key", Rml::Variant(1)}});
    pad->DispatchEvent("mousedown", {{"button", Rml::Variant(0)}});
    EXPECT_EQ(Count("input"), 0);

    // Taking input: a missing element refuses and changes nothing; a named element gets the focus
    // (shown as visible focus).
    std::vector<bool> captures;
    overlay->set_input_capture_callback([&captures](bool on) { captures.push_back(on); });
    overlay->set_chat_hotkey_enabled(true);
    EXPECT_FALSE(overlay->set_input_active("shop", shop, true, "no-such-element"));
    EXPECT_FALSE(overlay->impl().script_input_active);
    EXPECT_TRUE(captures.empty());
    ASSERT_TRUE(overlay->set_input_active("shop", shop, true, "secret"));
    EXPECT_EQ(context->GetFocusElement(), shop_doc->GetElementById("secret"));
    EXPECT_TRUE(shop_doc->GetElementById("secret")->IsPseudoClassSet("focus-visible"));

    // Closing the document that holds input gives it back to the game.
    ASSERT_TRUE(overlay->close_document("shop", shop));
    EXPECT_FALSE(overlay->impl().script_input_active);
    EXPECT_FALSE(overlay->impl().input_owner_document.has_value());
    EXPECT_FALSE(overlay->impl().interactive());
    EXPECT_EQ(captures, (std::vector<bool>{true, false}));
    // A closed document is gone for every operation; its id is not given again.
    EXPECT_FALSE(overlay->show_document("shop", shop));
    EXPECT_FALSE(overlay->set_input_active("shop", shop, false, ""));
    EXPECT_GT(overlay->load_document("shop", Folder("shop"), "ui/shop.rml"), loud);
}

namespace {

// Markup of n empty paragraphs: n elements.
std::string paragraphs(int n) {
    std::string rml;
    for (int i = 0; i < n; ++i) rml += "<p></p>";
    return rml;
}

bool refused_with_limit_line(const std::vector<std::string>& lines, const std::string& resource, const std::string& what) {
    for (const auto& line : lines)
        if (line.rfind("GUI limit of resource " + resource + " reached: ", 0) == 0 &&
            line.find("; " + what + " refused") != std::string::npos)
            return true;
    return false;
}

}  // namespace

TEST_F(OverlayDocs, EveryGrowingOperationCountsAgainstTheResourceBudget) {
    // Each operation is repeated until refused: it must stop at the budget with the limit line,
    // where it used to go on without end (appends, attributes, classes, values were not counted).
    struct Case {
        const char* what;
        int prefill_nodes;  // inner RML first, close to the element budget
        std::function<bool(RmlUiOverlay&, std::uint64_t, int)> step;
    };
    const std::string value(kMaxGuiTextBytes, 'v');
    const std::string attribute(kMaxAttributeValueBytes, 'a');
    const std::vector<Case> cases = {
        {"text append", 48000,
         [](RmlUiOverlay& o, std::uint64_t d, int i) {
             return o.append_chat_message("big", d, "messages", "Alice: " + std::to_string(i), "chat-message", "");
         }},
        {"attribute", 0,
         [&](RmlUiOverlay& o, std::uint64_t d, int i) {
             return o.set_element_attribute("big", d, "e", "data-" + std::to_string(i), attribute);
         }},
        {"class", 0,
         [&](RmlUiOverlay& o, std::uint64_t d, int i) {
             return o.set_element_class("big", d, "e", std::to_string(i) + value.substr(8), true);
         }},
        {"value", 0,
         [&](RmlUiOverlay& o, std::uint64_t d, int i) {
             return o.set_element_value("big", d, "in" + std::to_string(i), value);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t doc = overlay->load_document("big", Folder("big"), "ui/big.rml");
        ASSERT_NE(doc, 0u);
        if (c.prefill_nodes > 0) {
            ASSERT_TRUE(overlay->set_element_inner_rml("big", doc, "s1", paragraphs(c.prefill_nodes / 2)));
            ASSERT_TRUE(overlay->set_element_inner_rml("big", doc, "s2", paragraphs(c.prefill_nodes / 2)));
        }
        logs.lines.clear();
        int accepted = 0;
        while (accepted < 1000 && c.step(*overlay, doc, accepted)) ++accepted;
        EXPECT_LT(accepted, 1000);
        EXPECT_TRUE(refused_with_limit_line(logs.lines, "big", c.what)) << (logs.lines.empty() ? "" : logs.lines.back());
        const GuiUsage held = subtree_usage(overlay->impl().documents[doc].document);
        EXPECT_LE(held.nodes, std::int64_t(kMaxResourceGuiNodes));
        EXPECT_LE(held.bytes, std::int64_t(kMaxResourceGuiBytes));
        // Once refused, a small change of another kind is refused too, and a shrinking one is not.
        EXPECT_FALSE(overlay->set_element_inner_rml("big", doc, "e", paragraphs(10000)));
        EXPECT_TRUE(overlay->set_element_inner_rml("big", doc, "s1", ""));
        // Closing the document gives its budget back.
        ASSERT_TRUE(overlay->close_document("big", doc));
        EXPECT_FALSE(overlay->impl().resource_usage.contains("big"));
    }
}

TEST_F(OverlayDocs, AnAppendTheBudgetRefusesRemovesNoMessage) {
    // A full message list and a resource close to its budget: a message larger than the room left
    // (with the oldest message's room) is refused, and the list keeps all it held.
    const std::uint64_t doc = overlay->load_document("big", Folder("big"), "ui/big.rml");
    ASSERT_NE(doc, 0u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(overlay->append_chat_message("big", doc, "messages", "Bob: " + std::to_string(i), "chat-message", ""));
    auto& impl = overlay->impl();
    const std::int64_t room = std::int64_t(kMaxResourceGuiBytes) - impl.resource_usage["big"].budget_bytes();
    const std::int64_t words = (room - 4000) / std::int64_t(2 + kLayoutBytesPerWord);
    std::string text;
    for (std::int64_t i = 0; i < words; ++i) text += i ? " x" : "x";
    ASSERT_TRUE(overlay->set_element_inner_rml("big", doc, "s1", text));
    Rml::Element* list = impl.documents[doc].document->GetElementById("messages");
    Rml::Element* oldest = list->GetFirstChild();
    const GuiUsage before = impl.resource_usage["big"];
    logs.lines.clear();
    EXPECT_FALSE(overlay->append_chat_message("big", doc, "messages", "Alice: " + std::string(30000, 'y'), "chat-message", ""));
    EXPECT_TRUE(refused_with_limit_line(logs.lines, "big", "text append"));
    EXPECT_EQ(list->GetNumChildren(), 1000);
    EXPECT_EQ(list->GetFirstChild(), oldest);
    EXPECT_EQ(impl.resource_usage["big"].bytes, before.bytes);
    EXPECT_EQ(impl.resource_usage["big"].nodes, before.nodes);
    // A message that fits still takes the oldest one's place.
    ASSERT_TRUE(overlay->append_chat_message("big", doc, "messages", "Alice: hi", "chat-message", ""));
    EXPECT_EQ(list->GetNumChildren(), 1000);
    EXPECT_NE(list->GetFirstChild(), oldest);
}

TEST(GuiUsageWords, CountsTheWordsAndLineBreaksALayoutKeeps) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"", 0}, {"   ", 0}, {"a", 1}, {"a b", 2}, {"  word\tother  ", 2}, {"a\nb", 3}, {"\n\n", 2}, {"x x x x", 4},
    };
    for (const auto& [text, words] : cases) EXPECT_EQ(text_words(text), words) << text;
}

TEST_F(OverlayDocs, TextCountsItsWordsInTheMarkupBudget) {
    // One-letter words laid out take 50 times their text: each word counts kLayoutBytesPerWord
    // beside its bytes. Text that fills the budget to the byte is taken, a word more is refused.
    const std::uint64_t doc = overlay->load_document("big", Folder("big"), "ui/big.rml");
    ASSERT_NE(doc, 0u);
    const std::int64_t room = std::int64_t(kMaxResourceGuiBytes) - overlay->impl().resource_usage["big"].budget_bytes();
    // n words "x x ... x": 2n - 1 bytes, one text node, n words.
    const auto words = [](std::int64_t n) {
        std::string t;
        for (std::int64_t i = 0; i < n; ++i) t += i ? " x" : "x";
        return t;
    };
    const std::int64_t fits = (room + 1) / std::int64_t(2 + kLayoutBytesPerWord);
    ASSERT_LT(2 * fits, std::int64_t(kMaxGuiMarkupBytes));
    logs.lines.clear();
    EXPECT_FALSE(overlay->set_element_inner_rml("big", doc, "s1", words(fits + 1)));
    EXPECT_TRUE(refused_with_limit_line(logs.lines, "big", "inner RML"));
    EXPECT_TRUE(overlay->set_element_inner_rml("big", doc, "s1", words(fits)));
    EXPECT_LE(overlay->impl().resource_usage["big"].budget_bytes(), std::int64_t(kMaxResourceGuiBytes));
    EXPECT_EQ(overlay->impl().resource_usage["big"].words, fits);
    ASSERT_TRUE(overlay->close_document("big", doc));
    EXPECT_FALSE(overlay->impl().resource_usage.contains("big"));
}

TEST_F(OverlayDocs, InnerRmlBeyondTheBudgetIsRefusedBeforeItsElementsAreBuilt) {
    // 64k elements in one call (the largest inner RML): refused from the markup alone, leaving the
    // slot as it was; no element of it is built (the toolkit would log that it skipped the rest).
    const std::uint64_t doc = overlay->load_document("big", Folder("big"), "ui/big.rml");
    ASSERT_NE(doc, 0u);
    ASSERT_TRUE(overlay->set_element_inner_rml("big", doc, "s1", "<b>kept</b>"));
    std::string huge;
    while (huge.size() + 4 <= kMaxGuiMarkupBytes) huge += "<p/>";
    logs.lines.clear();
    EXPECT_FALSE(overlay->set_element_inner_rml("big", doc, "s1", huge));
    EXPECT_TRUE(refused_with_limit_line(logs.lines, "big", "inner RML"));
    for (const std::string& line : logs.lines) EXPECT_EQ(line.find("the rest is skipped"), std::string::npos) << line;
    EXPECT_EQ(overlay->impl().documents[doc].document->GetElementById("s1")->GetInnerRML(), "<b>kept</b>");
    // Markup that fits is still built and counted.
    EXPECT_TRUE(overlay->set_element_inner_rml("big", doc, "s1", huge.substr(0, 4 * 20000)));
    EXPECT_EQ(overlay->impl().documents[doc].document->GetElementById("s1")->GetNumChildren(), 20000);
}

TEST_F(OverlayDocs, KeptUsageMatchesTheDocuments) {
    // The usage kept call by call is what a full count of the documents finds.
    const std::uint64_t a = overlay->load_document("big", Folder("big"), "ui/big.rml");
    const std::uint64_t b = overlay->load_document("big", Folder("big"), "ui/big.rml");
    const std::uint64_t shop = overlay->load_document("shop", Folder("shop"), "ui/shop.rml");
    ASSERT_TRUE(a && b && shop);
    auto& impl = overlay->impl();
    // A load counts at least the files it read; from then on each change counts what it changes.
    std::map<std::uint64_t, GuiUsage> at_load;
    for (const auto& [id, entry] : impl.documents) at_load[id] = entry.usage - subtree_usage(entry.document);
    ASSERT_TRUE(overlay->set_element_inner_rml("big", a, "s1", "<b class='x' title='t'>bold &amp; <i>it</i></b>"));
    ASSERT_TRUE(overlay->set_element_inner_rml("big", a, "s1", "<p>shorter</p>"));
    ASSERT_TRUE(overlay->set_element_attribute("big", a, "e", "title", "first"));
    ASSERT_TRUE(overlay->set_element_attribute("big", a, "e", "title", "second value"));
    ASSERT_TRUE(overlay->remove_element_attribute("big", a, "e", "title"));
    ASSERT_TRUE(overlay->set_element_class("big", a, "e", "one", true));
    ASSERT_TRUE(overlay->set_element_class("big", a, "e", "two", true));
    ASSERT_TRUE(overlay->set_element_class("big", a, "e", "one", false));
    ASSERT_TRUE(overlay->set_element_value("big", b, "in3", "typed"));
    ASSERT_TRUE(overlay->set_element_disabled("big", b, "in3", true));
    for (int i = 0; i < 1100; ++i)  // past the list's message count, so old messages go
        ASSERT_TRUE(overlay->append_chat_message("big", b, "messages", "Bob: " + std::to_string(i), "chat-message", "#FF8800"));
    EXPECT_EQ(overlay->impl().documents[b].document->GetElementById("messages")->GetNumChildren(), 1000);
    // The list changed under the appends (inner RML on it): counted again, not from the cache.
    ASSERT_TRUE(overlay->set_element_inner_rml("big", b, "messages", "<div>old</div>"));
    ASSERT_TRUE(overlay->append_chat_message("big", b, "messages", "x", "", ""));
    // The list's remembered bytes are what its messages hold (its eviction works from them).
    Rml::Element* list = impl.documents[b].document->GetElementById("messages");
    ASSERT_EQ(list->GetNumChildren(), 2);
    EXPECT_EQ(impl.documents[b].message_lists[list].bytes,
              std::size_t(subtree_usage(list->GetChild(0)).bytes + subtree_usage(list->GetChild(1)).bytes));

    GuiUsage total;
    for (const auto& [id, entry] : impl.documents) {
        const GuiUsage counted = subtree_usage(entry.document) + at_load[id];
        EXPECT_EQ(entry.usage.nodes, counted.nodes) << entry.path;
        EXPECT_EQ(entry.usage.bytes, counted.bytes) << entry.path;
        total = total + counted;
    }
    EXPECT_EQ(impl.resource_usage["big"].nodes, impl.documents[a].usage.nodes + impl.documents[b].usage.nodes);
    EXPECT_EQ(impl.total_usage.nodes, total.nodes);
    EXPECT_EQ(impl.total_usage.bytes, total.bytes);
}

TEST_F(OverlayDocs, WhatTheUserPutsIntoATextFieldCountsAgainstTheResourceBudget) {
    // Pastes of 1 MiB: the value is cut to 32 KiB, and the value (in its attribute, its text and the
    // field's own copy) and the undo history count for the resource, where they used to count nothing.
    auto& impl = overlay->impl();
    Rml::SetTextFieldBudget(&impl);
    const std::uint64_t doc = overlay->load_document("big", Folder("big"), "ui/big.rml");
    ASSERT_NE(doc, 0u);
    const GuiUsage at_load = impl.documents[doc].usage - subtree_usage(impl.documents[doc].document);
    Rml::Element* field = impl.documents[doc].document->GetElementById("in0");
    ASSERT_TRUE(field->Focus());
    logs.clipboard = std::string(1 << 20, 'p');
    const auto paste = [&] {
        context->ProcessKeyDown(In::KI_A, In::KM_CTRL);
        context->ProcessKeyDown(In::KI_V, In::KM_CTRL);
    };
    for (int i = 0; i < 30; ++i) paste();
    EXPECT_EQ(overlay->get_element_value("big", doc, "in0").size(), 32768u);
    const std::int64_t own = impl.field_charges[field].bytes;
    EXPECT_GT(own, 2 * 32768);
    const GuiUsage kept = impl.documents[doc].usage;
    EXPECT_EQ(kept.bytes, subtree_usage(impl.documents[doc].document).bytes + at_load.bytes + own);
    EXPECT_GT(kept.bytes - at_load.bytes, 4 * 32768);

    // The rest of the budget filled by scripts' values: a paste into an empty field is refused.
    int filled = 1;
    while (filled < 200 && overlay->set_element_value("big", doc, "in" + std::to_string(filled), std::string(kMaxGuiTextBytes, 'v')))
        ++filled;
    ASSERT_LT(filled, 200);
    Rml::Element* empty = impl.documents[doc].document->GetElementById("in199");
    ASSERT_TRUE(empty->Focus());
    logs.lines.clear();
    paste();
    EXPECT_EQ(overlay->get_element_value("big", doc, "in199"), "");
    EXPECT_TRUE(refused_with_limit_line(logs.lines, "big", "text input"));
    EXPECT_LE(impl.resource_usage["big"].bytes, std::int64_t(kMaxResourceGuiBytes));
    // Closing the document gives all of it back.
    ASSERT_TRUE(overlay->close_document("big", doc));
    context->Update();
    EXPECT_FALSE(impl.resource_usage.contains("big"));
    EXPECT_TRUE(impl.field_charges.empty());
}

TEST_F(OverlayDocs, AllResourcesTogetherHaveOneBudget) {
    // Four resources each well within their own budget: the last passes what all may hold.
    int accepted = 0;
    for (const char* r : {"r0", "r1", "r2", "r3"}) {
        const std::uint64_t doc = overlay->load_document(r, Folder(r), "ui/big.rml");
        ASSERT_NE(doc, 0u);
        accepted += overlay->set_element_inner_rml(r, doc, "s1", paragraphs(20000)) &&
                    overlay->set_element_inner_rml(r, doc, "s2", paragraphs(20000));
    }
    EXPECT_EQ(accepted, 3);
    EXPECT_TRUE(refused_with_limit_line(logs.lines, "r3", "inner RML"));
    ASSERT_FALSE(logs.lines.empty());
    EXPECT_NE(logs.lines.back().find("the documents of all resources"), std::string::npos) << logs.lines.back();
    EXPECT_LE(overlay->impl().total_usage.nodes, std::int64_t(kMaxTotalGuiNodes));
}

TEST_F(OverlayDocs, ADocumentsStyleSheetsCountAgainstTheBudget) {
    // A small body with a large linked style sheet, loaded again and again: each copy of the
    // sheet counts.
    int loaded = 0;
    while (loaded < 50 && overlay->load_document("styled", Folder("styled"), "ui/styled.rml") != 0) ++loaded;
    EXPECT_EQ(loaded, int(kMaxResourceGuiBytes / (600 * 1024)));
    EXPECT_TRUE(refused_with_limit_line(logs.lines, "styled", "document load"));
}

namespace {

// A PNG of side x side transparent pixels (half as high with `half_height`), or a 1 x 1 one whose
// header (checksum kept valid) claims side x side.
std::string png_file(int side, bool lying_header, bool half_height = false) {
    const fs::path path = fs::temp_directory_path() / ("vek_overlay_png_" + std::to_string(::getpid()) + ".png");
    const int real = lying_header ? 1 : side, real_height = half_height ? real / 2 : real;
    const std::vector<std::uint8_t> pixels(std::size_t(real) * real_height * 4, 0);
    if (!VekMP::Image::write_png(path.string(), pixels.data(), real, real_height)) return {};
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(path);
    if (lying_header) {
        for (int i = 0; i < 4; ++i) bytes[16 + i] = bytes[20 + i] = char(std::uint32_t(side) >> (24 - 8 * i));
        std::uint32_t c = 0xFFFFFFFFu;  // the header chunk's CRC-32, over its type and data
        for (int i = 12; i < 29; ++i) {
            c ^= std::uint8_t(bytes[std::size_t(i)]);
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        c = ~c;
        for (int i = 0; i < 4; ++i) bytes[29 + std::size_t(i)] = char(c >> (24 - 8 * i));
    }
    return bytes;
}

// An 8 x 8 PNG of one opaque colour.
std::string tile_png(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const fs::path path = fs::temp_directory_path() / ("vek_overlay_tile_" + std::to_string(::getpid()) + ".png");
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < 64; ++i) pixels.insert(pixels.end(), {r, g, b, 255});
    if (!VekMP::Image::write_png(path.string(), pixels.data(), 8, 8)) return {};
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(path);
    return bytes;
}

std::string images_document(int count) {
    std::string rml = "<rml><body>";
    for (int i = 0; i < count; ++i) rml += "<img src='big" + std::to_string(i) + ".png'/>";
    return rml + "</body></rml>";
}

// The overlay's documents drawn by the overlay's renderer, with image files: 2048 x 1024 images
// (8 MiB decoded each) and a small image whose header claims 8192 x 8192.
class OverlayImages : public OverlayDocs {
protected:
    static constexpr std::int64_t kImageBytes = 2048 * 1024 * 4;
    static constexpr std::uintptr_t kWindow = 0x1a9e;
    VekMP::Gpu::MemorySurface surface{64, 64};
    std::unique_ptr<WicDx12RenderInterface> renderer;

    void SetUp() override {
        VekMP::Gpu::register_window_surface(kWindow, &surface);
        renderer = std::make_unique<WicDx12RenderInterface>(kWindow, DX12RendererOptions{1, 1, 1});
        ASSERT_TRUE(renderer->HasDevice());
        render_interface = renderer.get();
        more_files = [this](DownloadedResources& res) {
            static const std::string big = png_file(2048, false, true);
            const std::int64_t decoded = kImageBytes;
            static_assert(3 * decoded > std::int64_t(kMaxResourceImageBytes) && 2 * decoded <= std::int64_t(kMaxResourceImageBytes));
            static_assert(6 * decoded > std::int64_t(kMaxTotalImageBytes) && 4 * decoded <= std::int64_t(kMaxTotalImageBytes));
            for (const char* r : {"pics", "pa", "pb", "pc"}) {
                for (int i = 0; i < 3; ++i) Add(res, r, "ui/big" + std::to_string(i) + ".png", big);
                Add(res, r, "ui/three.rml", images_document(3));
            }
            // 200 different image files in one document, in two resources.
            std::string tiles = "<rml><body>";
            for (int i = 0; i < 200; ++i) tiles += "<img src='tile" + std::to_string(i) + ".png'/>";
            tiles += "</body></rml>";
            for (const char* r : {"many", "more"}) {
                for (int i = 0; i < 200; ++i)
                    Add(res, r, "ui/tile" + std::to_string(i) + ".png", tile_png(i == 0 ? 255 : 0, std::uint8_t(i), 0));
                Add(res, r, "ui/tiles.rml", tiles);
            }
            Add(res, "liar", "ui/lie.png", png_file(8192, true));
            Add(res, "liar", "ui/lie.rml", "<rml><body><img src='lie.png'/></body></rml>");
        };
        OverlayDocs::SetUp();
        renderer->set_image_budget(&overlay->impl());
    }
    void TearDown() override {
        OverlayDocs::TearDown();
        renderer.reset();
        VekMP::Gpu::unregister_window_surface(kWindow);
    }
    std::uint64_t Show(const std::string& resource, const std::string& path) {
        const std::uint64_t doc = overlay->load_document(resource, Folder(resource), path);
        if (doc) overlay->show_document(resource, doc);
        context->Update();
        return doc;
    }
    std::int64_t ImageBytes(const std::string& resource) {
        auto& usage = overlay->impl().resource_usage;
        return usage.contains(resource) ? usage[resource].image_bytes : 0;
    }
    int Logged(const std::string& part) {
        int n = 0;
        for (const auto& l : logs.lines) n += l.find(part) != std::string::npos;
        return n;
    }
};

}  // namespace

TEST_F(OverlayImages, ImagesCountTheirDecodedPixelsOnceForTheirResource) {
    // Three images of 8 MiB: two fit the resource's budget, the third is refused with the limit
    // line; a second document showing the same files decodes and counts nothing more.
    const std::uint64_t a = Show("pics", "ui/three.rml");
    ASSERT_NE(a, 0u);
    EXPECT_EQ(ImageBytes("pics"), 2 * kImageBytes);
    EXPECT_TRUE(refused_with_limit_line(logs.lines, "pics", "image big2.png"));
    EXPECT_EQ(Logged("GUI limit of resource"), 1);
    const std::uint64_t b = Show("pics", "ui/three.rml");
    ASSERT_NE(b, 0u);
    EXPECT_EQ(ImageBytes("pics"), 2 * kImageBytes);
    EXPECT_EQ(Logged("GUI limit of resource"), 1) << "a refused image is not tried again while its documents live";
    // Held until the last document showing them goes.
    ASSERT_TRUE(overlay->close_document("pics", a));
    context->Update();
    EXPECT_EQ(ImageBytes("pics"), 2 * kImageBytes);
    ASSERT_TRUE(overlay->close_document("pics", b));
    context->Update();
    EXPECT_FALSE(overlay->impl().resource_usage.contains("pics"));
    EXPECT_EQ(overlay->impl().total_usage.image_bytes, 0);
    EXPECT_TRUE(overlay->impl().image_charges.empty());
}

TEST_F(OverlayImages, AllResourcesTogetherHaveOneImageBudget) {
    ASSERT_NE(Show("pa", "ui/three.rml"), 0u);
    ASSERT_NE(Show("pb", "ui/three.rml"), 0u);
    EXPECT_EQ(overlay->impl().total_usage.image_bytes, std::int64_t(kMaxTotalImageBytes));
    logs.lines.clear();
    ASSERT_NE(Show("pc", "ui/three.rml"), 0u);
    EXPECT_EQ(ImageBytes("pc"), 0);
    EXPECT_TRUE(refused_with_limit_line(logs.lines, "pc", "image big0.png"));
    EXPECT_EQ(Logged("in the documents of all resources"), 3);
}

TEST_F(OverlayImages, ManyImagesLeaveTheOtherResourcesAndTheFrameTheirTextures) {
    // 200 image files in one document: the resource's first 32 load, each other one is refused
    // with its line; a second such resource fills the bound over all resources.
    ASSERT_NE(Show("many", "ui/tiles.rml"), 0u);
    EXPECT_EQ(overlay->impl().resource_usage["many"].images, std::int64_t(kMaxResourceImages));
    EXPECT_TRUE(refused_with_limit_line(logs.lines, "many", "image tile32.png"));
    EXPECT_TRUE(refused_with_limit_line(logs.lines, "many", "image tile199.png"));
    EXPECT_FALSE(refused_with_limit_line(logs.lines, "many", "image tile31.png"));
    const std::uint64_t more = Show("more", "ui/tiles.rml");
    ASSERT_NE(more, 0u);
    EXPECT_EQ(overlay->impl().total_usage.images, std::int64_t(kMaxTotalImages));
    logs.lines.clear();
    ASSERT_NE(Show("pa", "ui/three.rml"), 0u);
    EXPECT_TRUE(refused_with_limit_line(logs.lines, "pa", "image big0.png"));
    EXPECT_EQ(Logged("image files in the documents of all resources"), 3);

    // The frame made after all of them still has its targets: the first tile shows.
    const auto frame = [&] {
        renderer->PrepareFrame();
        renderer->ClearFrame();
        context->Render();
        renderer->PresentFrame();
    };
    renderer->ResizeViewport(64, 64);
    frame();
    ASSERT_TRUE(surface.wait_for_presents(1));
    int w = 0, h = 0;
    const std::vector<std::uint32_t> px = surface.pixels(w, h);
    EXPECT_NE(std::find(px.begin(), px.end(), 0xFFFF0000u), px.end()) << "the overlay drew nothing";

    // When the renderer itself has no texture left, an image is refused with a line naming it.
    ASSERT_TRUE(overlay->close_document("more", more));
    context->Update();
    for (int i = 0; i < 3; ++i) frame();
    std::vector<Rml::TextureHandle> taken;
    const std::vector<Rml::byte> one(4, 255);
    while (const auto t = renderer->GenerateTexture(one, {1, 1})) taken.push_back(t);
    logs.lines.clear();
    ASSERT_NE(Show("pb", "ui/three.rml"), 0u);
    EXPECT_EQ(Logged("VekMP: texture '"), 3);
    EXPECT_EQ(ImageBytes("pb"), 0);
    for (auto t : taken) renderer->ReleaseTexture(t);
}

TEST_F(OverlayImages, AHeaderClaimingMoreThanTheBudgetIsRefusedBeforeDecoding) {
    // The file holds one pixel; decoding it would first take the 256 MiB its header claims (and
    // then fail on its data, which the decoder logs).
    ASSERT_NE(Show("liar", "ui/lie.rml"), 0u);
    EXPECT_TRUE(refused_with_limit_line(logs.lines, "liar", "image lie.png"));
    EXPECT_EQ(Logged("texture"), 0) << "the decoder ran";
    EXPECT_EQ(overlay->impl().total_usage.image_bytes, 0);
}

namespace {

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Resource "fonts": an 8 MiB font file (a face with padding after its tables), a document that
// holds nearly all of the resource's markup budget, and 32 documents that each name the font
// under a family of their own, which the markup budget refuses. Resource "other": a document
// naming its own font.
class OverlayFonts : public OverlayDocs {
protected:
    static constexpr std::int64_t kFontBytes = 8 * 1024 * 1024;
    static_assert(8 * kFontBytes <= std::int64_t(kMaxResourceFontBytes) && 9 * kFontBytes > std::int64_t(kMaxResourceFontBytes));

    void SetUp() override {
        more_files = [this](DownloadedResources& res) {
            std::string font = file_text("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
            ASSERT_FALSE(font.empty());
            font.resize(std::size_t(kFontBytes), '\0');
            Add(res, "fonts", "ui/big.ttf", font);
            // Resources whose one document names their font under eight families.
            std::string eight = "<rml><head><style>";
            for (int i = 0; i < 8; ++i) eight += "@font-face { font-family: E" + std::to_string(i) + "; src: url(big.ttf); }";
            eight += "</style></head><body/></rml>";
            for (const char* r : {"fa", "fb", "fc"}) {
                Add(res, r, "ui/big.ttf", font);
                Add(res, r, "ui/eight.rml", eight);
            }
            std::string filler = "<rml><body><!--";
            filler.resize(kMaxResourceGuiBytes - 1024, 'x');
            Add(res, "fonts", "ui/filler.rml", filler + "--></body></rml>");
            for (int i = 0; i < 32; ++i) {
                const std::string family = "F" + std::to_string(i);
                Add(res, "fonts", "ui/refused" + std::to_string(i) + ".rml",
                    "<rml><head><style>@font-face { font-family: " + family + "; src: url(big.ttf); }</style></head><body>"
                    "<p style='font-family: " + family + "'>text</p><!--" + std::string(2048, 'x') + "--></body></rml>");
            }
            const std::string mono = file_text("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
            Add(res, "other", "ui/own.ttf", mono);
            // Resources whose one document names a small font under 33 families.
            std::string many = "<rml><head><style>";
            for (int i = 0; i < 33; ++i) many += "@font-face { font-family: M" + std::to_string(i) + "; src: url(mono.ttf); }";
            many += "</style></head><body/></rml>";
            for (int r = 0; r < 5; ++r) {
                Add(res, "c" + std::to_string(r), "ui/mono.ttf", mono);
                Add(res, "c" + std::to_string(r), "ui/many.rml", many);
            }
            Add(res, "other", "ui/own.rml",
                "<rml><head><style>@font-face { font-family: Own; src: url(own.ttf); }</style></head>"
                "<body style='font-family: Own'>text</body></rml>");
        };
        OverlayDocs::SetUp();
    }
    GuiUsage Usage(const std::string& resource) {
        auto& usage = overlay->impl().resource_usage;
        return usage.contains(resource) ? usage[resource] : GuiUsage{};
    }
    static std::size_t SheetFaces() { return Rml::Detail::FontEngine::Get().SheetFaceCount(); }
};

}  // namespace

// Refused documents naming a big font: the faces they loaded count for their resource (up to its
// share) until the next frame frees the documents, and then give their memory back; another
// resource's own font loads meanwhile.
TEST_F(OverlayFonts, FontsCountForTheirResourceAndGoWithTheirDocuments) {
    ASSERT_NE(overlay->load_document("fonts", Folder("fonts"), "ui/filler.rml"), 0u);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(overlay->load_document("fonts", Folder("fonts"), "ui/refused" + std::to_string(i) + ".rml"), 0u) << i;
    EXPECT_EQ(Usage("fonts").fonts, 8);
    EXPECT_EQ(Usage("fonts").font_bytes, 8 * kFontBytes);
    EXPECT_EQ(SheetFaces(), 8u);
    EXPECT_TRUE(refused_with_limit_line(logs.lines, "fonts", "font big.ttf"));

    const std::uint64_t own = overlay->load_document("other", Folder("other"), "ui/own.rml");
    ASSERT_NE(own, 0u);
    EXPECT_EQ(Usage("other").fonts, 1);
    for (const auto& line : logs.lines) EXPECT_EQ(line.find("own.ttf"), std::string::npos) << line;

    context->ReleaseUnloadedDocuments();
    EXPECT_EQ(Usage("fonts").fonts, 0);
    EXPECT_EQ(Usage("fonts").font_bytes, 0);
    EXPECT_EQ(SheetFaces(), 1u);
    EXPECT_EQ(overlay->impl().total_usage.fonts, 1);
    ASSERT_TRUE(overlay->close_document("other", own));
    context->Update();
    EXPECT_EQ(SheetFaces(), 0u);
    EXPECT_TRUE(overlay->impl().font_charges.empty());
    EXPECT_EQ(overlay->impl().total_usage.font_bytes, 0);
}

TEST_F(OverlayFonts, AllResourcesTogetherHaveOneFontBudget) {
    static_assert(16 * kFontBytes == std::int64_t(kMaxTotalFontBytes));
    for (const char* r : {"fa", "fb"}) ASSERT_NE(overlay->load_document(r, Folder(r), "ui/eight.rml"), 0u) << r;
    EXPECT_EQ(overlay->impl().total_usage.font_bytes, 16 * kFontBytes);
    logs.lines.clear();
    ASSERT_NE(overlay->load_document("fc", Folder("fc"), "ui/eight.rml"), 0u);
    EXPECT_EQ(Usage("fc").fonts, 0);
    EXPECT_TRUE(refused_with_limit_line(logs.lines, "fc", "font big.ttf"));
    EXPECT_EQ(std::count_if(logs.lines.begin(), logs.lines.end(),
                            [](const std::string& l) { return l.find("font files in the documents of all resources") != std::string::npos; }),
              8);
    EXPECT_EQ(SheetFaces(), 16u);
}

TEST_F(OverlayFonts, EachResourceHasItsShareOfFacesAndAllHaveOneBound) {
    static_assert(4 * kMaxResourceFontFaces == kMaxTotalFontFaces);
    const auto lines = [&](const std::string& part) {
        return std::count_if(logs.lines.begin(), logs.lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    for (int r = 0; r < 4; ++r) {
        const std::string name = "c" + std::to_string(r);
        ASSERT_NE(overlay->load_document(name, Folder(name), "ui/many.rml"), 0u) << name;
        EXPECT_EQ(Usage(name).fonts, std::int64_t(kMaxResourceFontFaces)) << name;
    }
    EXPECT_EQ(lines("font files in its documents"), 4) << "the 33rd face of each resource";
    EXPECT_EQ(overlay->impl().total_usage.fonts, std::int64_t(kMaxTotalFontFaces));
    ASSERT_NE(overlay->load_document("c4", Folder("c4"), "ui/many.rml"), 0u);
    EXPECT_EQ(Usage("c4").fonts, 0);
    EXPECT_EQ(lines("font files in the documents of all resources"), 33);
}
