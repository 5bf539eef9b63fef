// Loading documents and the element operations on them.
#include "tests/runtime/overlay/documents/overlay_docs_fixture.hpp"

using namespace VekMP::Client;
using namespace overlay_docs_test;

// A listed file the toolkit cannot read (changed since it was checked) loads nothing: no entry,
// no id taken, no crash.
TEST_F(OverlayDocs, AListedDocumentTheToolkitCannotReadIsNotRegistered) {
    const fs::path file = fs::path(Folder("chat")) / "ui" / "chat.rml";
    ASSERT_TRUE(fs::is_regular_file(file));
    std::ofstream(file, std::ios::binary | std::ios::app) << "<!-- changed -->";
    EXPECT_EQ(overlay->load_document("chat", Folder("chat"), "ui/chat.rml"), 0u);
    EXPECT_TRUE(overlay->impl().documents.empty());
    EXPECT_EQ(overlay->load_document("shop", Folder("shop"), "ui/shop.rml"), 1u);
}

// Classes are set and removed, attributes removed, the disabled state set and cleared; focusing a
// disabled control fails.
TEST_F(OverlayDocs, ElementChangesAreUndone) {
    const std::uint64_t shop = overlay->load_document("shop", Folder("shop"), "ui/shop.rml");
    ASSERT_NE(shop, 0u);
    Rml::ElementDocument* doc = overlay->impl().documents[shop].document;
    ASSERT_TRUE(overlay->set_element_class("shop", shop, "row3", "picked", true));
    EXPECT_TRUE(doc->GetElementById("row3")->IsClassSet("picked"));
    ASSERT_TRUE(overlay->set_element_class("shop", shop, "row3", "picked", false));
    EXPECT_FALSE(doc->GetElementById("row3")->IsClassSet("picked"));

    ASSERT_TRUE(overlay->set_element_attribute("shop", shop, "row3", "data-x", "1"));
    ASSERT_EQ(overlay->get_element_attribute("shop", shop, "row3", "data-x"), "1");
    ASSERT_TRUE(overlay->remove_element_attribute("shop", shop, "row3", "data-x"));
    EXPECT_FALSE(doc->GetElementById("row3")->HasAttribute("data-x"));

    auto* secret = dynamic_cast<Rml::ElementFormControl*>(doc->GetElementById("secret"));
    ASSERT_NE(secret, nullptr);
    ASSERT_TRUE(overlay->set_element_disabled("shop", shop, "secret", true));
    EXPECT_TRUE(secret->IsDisabled());
    ASSERT_TRUE(overlay->show_document("shop", shop));
    EXPECT_FALSE(overlay->focus_element("shop", shop, "secret"));  // a disabled control takes no focus
    ASSERT_TRUE(overlay->set_element_disabled("shop", shop, "secret", false));
    EXPECT_FALSE(secret->IsDisabled());
}

// Closing a document leaves the chat registered on another document open, and the input another
// document holds held.
TEST_F(OverlayDocs, ClosingADocumentLeavesTheChatAndInputOfOthers) {
    const std::uint64_t chat = overlay->load_document("chat", Folder("chat"), "ui/chat.rml");
    const std::uint64_t shop = overlay->load_document("shop", Folder("shop"), "ui/shop.rml");
    const std::uint64_t other = overlay->load_document("shop", Folder("shop"), "ui/shop.rml");
    const std::uint64_t spare = overlay->load_document("chat", Folder("chat"), "ui/chat.rml");
    ASSERT_TRUE(chat && shop && other && spare);
    overlay->set_chat_hotkey_enabled(true);
    ASSERT_TRUE(overlay->set_input_active("shop", shop, true, ""));
    ASSERT_TRUE(overlay->close_document("shop", other));
    EXPECT_TRUE(overlay->impl().script_input_active);
    EXPECT_EQ(overlay->impl().input_owner_document, shop);
    ASSERT_TRUE(overlay->set_input_active("shop", shop, false, ""));

    ASSERT_TRUE(overlay->register_chat("chat", chat, "panel", "chat-input"));
    ASSERT_TRUE(overlay->set_chat_active("chat", true));
    chat_states.clear();
    ASSERT_TRUE(overlay->close_document("chat", spare));
    EXPECT_TRUE(overlay->impl().chat_active);
    EXPECT_TRUE(overlay->impl().chat.has_value());
    EXPECT_TRUE(chat_states.empty());
}

// Without a context (before initialisation, after shutdown) a listed document loads nothing.
TEST_F(OverlayDocs, ADocumentLoadWithoutAContextLoadsNothing) {
    overlay->impl().detach_documents();
    ASSERT_EQ(overlay->impl().listened_context, nullptr);
    EXPECT_EQ(overlay->load_document("chat", Folder("chat"), "ui/chat.rml"), 0u);
    EXPECT_TRUE(overlay->impl().documents.empty());
    EXPECT_EQ(context->GetNumDocuments(), 0);
    overlay->attach_context(context);
    EXPECT_EQ(overlay->load_document("chat", Folder("chat"), "ui/chat.rml"), 1u);
}

// Attribute names: letters, digits, '-', ':' and '_', at most 64 bytes, never an event handler in
// any letter case. A refused name is neither set, read nor removed.
TEST_F(OverlayDocs, RefusedAttributeNamesAreNeitherSetReadNorRemoved) {
    const std::uint64_t shop = overlay->load_document("shop", Folder("shop"), "ui/shop.rml");
    ASSERT_NE(shop, 0u);
    Rml::Element* row = overlay->impl().documents[shop].document->GetElementById("row3");
    for (const std::string& name : std::vector<std::string>{"onclick", "OnClick", "oNload", "data.x", "a/b", std::string(65, 'a'), ""})
        EXPECT_FALSE(overlay->set_element_attribute("shop", shop, "row3", name, "v")) << name;
    for (const std::string& name : std::vector<std::string>{"data.x", "a/b", std::string(65, 'a')}) {
        SCOPED_TRACE(name);
        row->SetAttribute(name, std::string("held"));
        EXPECT_EQ(overlay->get_element_attribute("shop", shop, "row3", name), "");
        EXPECT_FALSE(overlay->remove_element_attribute("shop", shop, "row3", name));
        EXPECT_TRUE(row->HasAttribute(name));
        row->RemoveAttribute(name);
    }
    for (const std::string& name : std::vector<std::string>{"data-x", "aria:label", "x_1", std::string(64, 'a')}) {
        EXPECT_TRUE(overlay->set_element_attribute("shop", shop, "row3", name, "v")) << name;
        EXPECT_EQ(overlay->get_element_attribute("shop", shop, "row3", name), "v") << name;
        EXPECT_TRUE(overlay->remove_element_attribute("shop", shop, "row3", name)) << name;
    }
}

// Only form controls are disabled; a focused element shows its focus.
TEST_F(OverlayDocs, DisablingNeedsAFormControlAndFocusIsShown) {
    const std::uint64_t shop = overlay->load_document("shop", Folder("shop"), "ui/shop.rml");
    ASSERT_NE(shop, 0u);
    Rml::ElementDocument* doc = overlay->impl().documents[shop].document;
    EXPECT_FALSE(overlay->set_element_disabled("shop", shop, "row3", true));
    EXPECT_FALSE(doc->GetElementById("row3")->HasAttribute("disabled"));
    ASSERT_TRUE(overlay->show_document("shop", shop));
    ASSERT_TRUE(overlay->focus_element("shop", shop, "secret"));
    EXPECT_TRUE(doc->GetElementById("secret")->IsPseudoClassSet("focus-visible"));
}
