// The chat panel: registration, opening and closing, submitting, message formats, the message
// list's bounds and its scrolling, and the hotkey's flag.
#include <regex>

#include "tests/runtime/overlay/documents/overlay_docs_fixture.hpp"

using namespace VekMP::Client;
using namespace overlay_docs_test;

namespace {

class ChatPanel : public OverlayDocs {
protected:
    std::uint64_t chat = 0;
    std::uint64_t shop = 0;
    std::vector<bool> captures;
    Rml::ElementDocument* doc = nullptr;

    void SetUp() override {
        OverlayDocs::SetUp();
        chat = overlay->load_document("chat", Folder("chat"), "ui/chat.rml");
        shop = overlay->load_document("shop", Folder("shop"), "ui/shop.rml");
        ASSERT_NE(chat, 0u);
        ASSERT_NE(shop, 0u);
        doc = overlay->impl().documents[chat].document;
        overlay->set_input_capture_callback([this](bool on) { captures.push_back(on); });
    }
    Rml::Element* El(const char* id) { return doc->GetElementById(id); }
    Rml::Element* Message(int i) { return El("messages")->GetChild(i); }
};

}  // namespace

// Open and close each show the panel's document, mark the panel and the document, ask for the
// message list's scroll, move the focus and tell the chat state on every call; the capture only on
// changes. Showing leaves the focus where it is: closing keeps another document's field focused.
TEST_F(ChatPanel, OpeningAndClosingMarkThePanelAndTellTheState) {
    ASSERT_TRUE(overlay->register_chat("chat", chat, "panel", "chat-input"));
    overlay->set_chat_hotkey_enabled(true);
    ASSERT_TRUE(overlay->hide_document("chat", chat));  // registering showed it
    ASSERT_FALSE(doc->IsVisible());
    chat_states.clear();
    overlay->impl().scroll_request.reset();

    ASSERT_TRUE(overlay->set_chat_active("chat", true));
    EXPECT_TRUE(doc->IsVisible());
    EXPECT_TRUE(El("panel")->IsClassSet("active"));
    EXPECT_TRUE(doc->IsClassSet("chat-active"));
    ASSERT_TRUE(overlay->impl().scroll_request.has_value());
    EXPECT_EQ(overlay->impl().scroll_request->document_id, chat);
    EXPECT_EQ(overlay->impl().scroll_request->element_id, "messages");
    EXPECT_TRUE(overlay->impl().chat_active);
    EXPECT_EQ(context->GetFocusElement(), El("chat-input"));
    ASSERT_TRUE(overlay->set_chat_active("chat", true));  // told again, captured once
    EXPECT_EQ(chat_states, (std::vector<bool>{true, true}));
    EXPECT_EQ(captures, std::vector<bool>{true});

    overlay->impl().scroll_request.reset();
    ASSERT_TRUE(overlay->set_chat_active("chat", false));
    EXPECT_FALSE(El("panel")->IsClassSet("active"));
    EXPECT_FALSE(doc->IsClassSet("chat-active"));
    EXPECT_TRUE(overlay->impl().scroll_request.has_value());
    EXPECT_FALSE(overlay->impl().chat_active);
    EXPECT_NE(context->GetFocusElement(), El("chat-input"));
    EXPECT_EQ(chat_states, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(captures, (std::vector<bool>{true, false}));

    // The player's field in another document keeps the focus while a script closes the chat.
    ASSERT_TRUE(overlay->show_document("shop", shop));
    ASSERT_TRUE(overlay->set_chat_active("chat", true));
    ASSERT_TRUE(overlay->focus_element("shop", shop, "secret"));
    ASSERT_TRUE(overlay->set_chat_active("chat", false));
    EXPECT_EQ(context->GetFocusElement()->GetId(), "secret");
}

// A registration needs both elements in a document of the caller; a refused one keeps the earlier
// registration, another resource cannot replace it, and registering again closes an open panel.
TEST_F(ChatPanel, RegisteringNeedsTheElementsAndStartsClosed) {
    ASSERT_TRUE(overlay->register_chat("chat", chat, "panel", "chat-input"));
    struct Case {
        const char* resource;
        std::uint64_t id;
        const char* panel;
        const char* input;
    };
    for (const Case& c : {Case{"chat", chat, "nope", "chat-input"}, Case{"chat", chat, "panel", "nope"},
                          Case{"shop", shop, "row3", "secret"}, Case{"chat", shop, "row3", "secret"}}) {
        SCOPED_TRACE(std::string(c.resource) + " " + c.panel + " " + c.input);
        EXPECT_FALSE(overlay->register_chat(c.resource, c.id, c.panel, c.input));
        ASSERT_TRUE(overlay->impl().chat.has_value());
        EXPECT_EQ(overlay->impl().chat->document_id, chat);
        EXPECT_EQ(overlay->impl().chat->input_element_id, "chat-input");
    }
    overlay->set_chat_hotkey_enabled(true);
    ASSERT_TRUE(overlay->set_chat_active("chat", true));
    chat_states.clear();
    ASSERT_TRUE(overlay->register_chat("chat", chat, "panel", "chat-input"));
    EXPECT_FALSE(overlay->impl().chat_active);
    EXPECT_EQ(chat_states, std::vector<bool>{false});
    // A later registration of the same resource replaces the earlier one.
    const std::uint64_t other = overlay->load_document("chat", Folder("chat"), "ui/chat.rml");
    ASSERT_NE(other, 0u);
    ASSERT_TRUE(overlay->register_chat("chat", other, "messages", "send"));
    EXPECT_EQ(overlay->impl().chat->document_id, other);
    EXPECT_EQ(overlay->impl().chat->panel_element_id, "messages");
    EXPECT_EQ(overlay->impl().chat->input_element_id, "send");
}

// Opening is refused, with no callback, while a script document holds input or before the hotkey
// is enabled; an empty input field submits nothing, and a submit does not close the panel.
TEST_F(ChatPanel, OpeningIsRefusedWhileAScriptHoldsInputAndEmptyTextIsNotSubmitted) {
    ASSERT_TRUE(overlay->register_chat("chat", chat, "panel", "chat-input"));
    chat_states.clear();
    EXPECT_FALSE(overlay->set_chat_active("chat", true));  // hotkey not enabled
    overlay->set_chat_hotkey_enabled(true);
    ASSERT_TRUE(overlay->set_input_active("shop", shop, true, ""));
    EXPECT_FALSE(overlay->set_chat_active("chat", true));
    EXPECT_TRUE(chat_states.empty());
    EXPECT_FALSE(overlay->impl().chat_active);
    ASSERT_TRUE(overlay->set_input_active("shop", shop, false, ""));

    ASSERT_TRUE(overlay->set_chat_active("chat", true));
    EXPECT_FALSE(overlay->submit_chat());
    EXPECT_EQ(Count("submit"), 0);
    ASSERT_TRUE(overlay->set_element_value("chat", chat, "chat-input", "hey"));
    EXPECT_TRUE(overlay->submit_chat());
    ASSERT_EQ(Count("submit"), 1);
    EXPECT_EQ(events.back().element, "chat-input");
    EXPECT_TRUE(overlay->impl().chat_active);
}

// Colours: exactly '#' and six hex digits, on the author and body spans (also the system body),
// never on the time span, which reads HH:MM; the caller's class names go on the message, and a
// chat body loses one leading space.
TEST_F(ChatPanel, MessageFormatsAndColours) {
    struct Case {
        const char* text;
        const char* classes;
        const char* colour;
        bool coloured;
        std::vector<std::string> texts;  // of the spans after the time
    };
    const std::vector<Case> cases = {
        {"Bob:  more", "chat-message extra", "#ff8800", true, {"Bob", " more"}},
        {"Bob: x", "chat-message", "#FF880", false, {"Bob", "x"}},
        {"Bob: x", "chat-message", "#FF880011", false, {"Bob", "x"}},
        {"Bob: x", "chat-message", "FF88001", false, {"Bob", "x"}},
        {"Bob: x", "chat-message", "#FG8800", false, {"Bob", "x"}},
        {"server: up", "system", "#00FF00", true, {"server: up"}},
        {":x", "chat-message", "#00FF00", true, {":x"}},  // no author before the colon
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.text) + " " + c.colour);
        ASSERT_TRUE(overlay->append_chat_message("chat", chat, "messages", c.text, c.classes, c.colour));
        Rml::Element* msg = Message(int(i));
        EXPECT_EQ(msg->GetClassNames(), c.classes);
        ASSERT_EQ(msg->GetNumChildren(), int(c.texts.size()) + 1);
        EXPECT_EQ(msg->GetChild(0)->GetClassNames(), "message-time");
        EXPECT_TRUE(std::regex_match(msg->GetChild(0)->GetChild(0)->GetText(), std::regex("[0-2][0-9]:[0-5][0-9]")));
        const std::string plain = msg->GetProperty("color");  // the message's own, which the time span keeps
        EXPECT_EQ(msg->GetChild(0)->GetProperty("color"), plain);
        for (std::size_t s = 0; s < c.texts.size(); ++s) {
            Rml::Element* span = msg->GetChild(int(s) + 1);
            EXPECT_EQ(span->GetChild(0)->GetText(), c.texts[s]);
            EXPECT_EQ(span->GetProperty("color") != plain, c.coloured) << s;
        }
    }
}

// A list keeps at most 1000 messages and about 256 KiB of them: the oldest go first.
TEST_F(ChatPanel, AFullMessageListDropsItsOldestMessages) {
    for (int i = 0; i <= 1000; ++i)
        ASSERT_TRUE(overlay->append_chat_message("chat", chat, "messages", "m" + std::to_string(i), "", ""));
    ASSERT_EQ(El("messages")->GetNumChildren(), 1000);
    EXPECT_EQ(Message(0)->GetChild(1)->GetChild(0)->GetText(), "m1");
    EXPECT_EQ(Message(999)->GetChild(1)->GetChild(0)->GetText(), "m1000");

    const std::string big(30000, 'x');
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(overlay->append_chat_message("chat", chat, "messages", big, "", ""));
    EXPECT_LT(El("messages")->GetNumChildren(), 10);
    EXPECT_LE(subtree_usage(El("messages")).bytes, std::int64_t(300 * 1024));
}

// An append asks for its list's scroll; the frame's serve scrolls the list to its bottom once.
TEST_F(ChatPanel, AnAppendScrollsItsListToTheBottomOnce) {
    ASSERT_TRUE(overlay->show_document("chat", chat));
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(overlay->append_chat_message("chat", chat, "messages", "line", "", ""));
    ASSERT_TRUE(overlay->impl().scroll_request.has_value());
    EXPECT_EQ(overlay->impl().scroll_request->document_id, chat);
    EXPECT_EQ(overlay->impl().scroll_request->element_id, "messages");
    context->Update();
    ASSERT_GT(El("messages")->GetScrollHeight(), El("messages")->GetClientHeight());
    overlay->serve_scroll_request();
    EXPECT_FALSE(overlay->impl().scroll_request.has_value());
    EXPECT_GT(El("messages")->GetScrollTop(), 0.f);
}

// Disabling the hotkey drops a pending open and asks the next frame to close an open panel.
TEST_F(ChatPanel, DisablingTheHotkeyDropsAnOpenAndClosesThePanel) {
    ASSERT_TRUE(overlay->register_chat("chat", chat, "panel", "chat-input"));
    overlay->set_chat_hotkey_enabled(true);
    overlay->impl().chat_open_requested = true;
    overlay->set_chat_hotkey_enabled(false);
    EXPECT_FALSE(overlay->impl().chat_open_requested);
    EXPECT_FALSE(overlay->impl().chat_close_requested);
    overlay->set_chat_hotkey_enabled(true);
    ASSERT_TRUE(overlay->set_chat_active("chat", true));
    overlay->set_chat_hotkey_enabled(false);
    EXPECT_TRUE(overlay->impl().chat_close_requested);
}

// A submit in the chat's document and a click on its send button submit the chat and stop there:
// the document's own handlers do not see them (the form would submit the text a second time).
TEST_F(ChatPanel, TheChatsSubmitAndSendStopAtTheOverlay) {
    ASSERT_TRUE(overlay->register_chat("chat", chat, "panel", "chat-input"));
    overlay->set_chat_hotkey_enabled(true);
    ASSERT_TRUE(overlay->set_chat_active("chat", true));
    ASSERT_TRUE(overlay->set_element_value("chat", chat, "chat-input", "hey"));
    struct Seen : Rml::EventListener {
        std::vector<std::string> types;
        void ProcessEvent(Rml::Event& e) override { types.push_back(e.GetType()); }
    } seen;
    El("chat-form")->AddEventListener("submit", &seen);
    El("send")->AddEventListener("click", &seen);
    El("chat-form")->DispatchEvent("submit", {});
    ASSERT_EQ(Count("submit"), 1);
    El("send")->DispatchEvent("click", {});
    EXPECT_EQ(Count("submit"), 2);
    EXPECT_EQ(Count("click"), 1);
    El("chat-form")->RemoveEventListener("submit", &seen);
    El("send")->RemoveEventListener("click", &seen);
    EXPECT_TRUE(seen.types.empty()) << seen.types.front();
}
