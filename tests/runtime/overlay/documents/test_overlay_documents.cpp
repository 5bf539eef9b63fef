// The overlay's documents, element operations, GUI events and chat panel, on a toolkit context
// with a render interface that only counts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/sha256.hpp"
#include "runtime/core/resource_catalog.hpp"
#include "runtime/core/resource_paths.hpp"
#include "runtime/overlay/overlay_impl.hpp"

using namespace VekMP::Client;
namespace fs = std::filesystem;
namespace In = Rml::Input;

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

const char* kChatRml = R"(<rml><head><style>
body { width: 100%; height: 100%; font-family: DejaVu Sans; font-size: 14px; }
#panel { position: absolute; left: 10px; top: 400px; width: 400px; }
#messages { display: block; height: 100px; overflow-y: auto; }
#chat-input { display: block; width: 300px; height: 24px; }
#send { display: block; width: 60px; height: 24px; }
</style></head><body><div id="panel"><div id="messages"/>
<form id="chat-form"><input id="chat-input" type="text" name="text"/><input id="send" type="submit" value="Send"/></form>
</div></body></rml>)";

const char* kShopRml = R"(<rml><body data-script-input="true"><div id="row3"><span id="">x</span></div>
<input id="secret" type="password" value="hunter2"/></body></rml>)";

struct Event {
    std::string kind, resource, document, element, value;
};

class OverlayDocs : public ::testing::Test {
protected:
    fs::path root;
    NullRender render;
    std::unique_ptr<RmlUiOverlay> overlay;
    Rml::Context* context = nullptr;
    std::vector<Event> events;
    std::vector<bool> chat_states;

    void SetUp() override {
        root = fs::temp_directory_path() / ("vek_overlay_docs_" + std::to_string(::getpid())) / "rev";
        fs::remove_all(root.parent_path());
        DownloadedResources res;
        res.root = root;
        Add(res, "chat", "ui/chat.rml", kChatRml);
        Add(res, "shop", "ui/shop.rml", kShopRml);
        overlay = std::make_unique<RmlUiOverlay>(1, false);
        Rml::SetRenderInterface(&render);
        Rml::SetFileInterface(&overlay->impl().file_interface);
        ASSERT_TRUE(Rml::Initialise());
        // The system fonts open through the overlay's file interface.
        ASSERT_EQ(overlay->impl().load_system_fonts(), int(ResourceFileInterface::system_font_files().size()));
        context = Rml::CreateContext("overlay", {1280, 720});
        overlay->load_resources(res);
        overlay->attach_context(context);
        overlay->set_gui_event_callback([this](auto& k, auto& r, auto& d, auto& e, auto& v) { events.push_back({k, r, d, e, v}); });
        overlay->set_chat_state_callback([this](bool open) { chat_states.push_back(open); });
    }
    void TearDown() override {
        overlay->impl().detach_documents();
        Rml::RemoveContext("overlay");
        Rml::Shutdown();
        overlay.reset();
        fs::remove_all(root.parent_path());
    }
    void Add(DownloadedResources& res, const std::string& resource, const std::string& path, const std::string& content) {
        ResourceFileEntry e;
        e.resource = resource;
        e.path = path;
        e.kind = "file";
        e.size = content.size();
        e.sha256 = VekMP::sha256_hex_of_string(content);
        res.files.push_back(e);
        const fs::path p = cache_path_for(root, e);
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    std::string Folder(const std::string& resource) { return (root / "resources" / resource).string(); }
    void Key(In::KeyIdentifier k) {
        context->ProcessKeyDown(k, 0);
        context->ProcessKeyUp(k, 0);
    }
    int Count(const std::string& kind) {
        int n = 0;
        for (const auto& e : events) n += e.kind == kind;
        return n;
    }
};

}  // namespace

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
    // Time, author and body, with a no-break space between them.
    ASSERT_EQ(msg->GetNumChildren(), 5);
    EXPECT_EQ(msg->GetChild(0)->GetClassNames(), "message-time");
    EXPECT_EQ(msg->GetChild(0)->GetChild(0)->GetText().size(), 5u);
    EXPECT_EQ(msg->GetChild(1)->GetText(), "\xC2\xA0");
    EXPECT_EQ(msg->GetChild(2)->GetChild(0)->GetText(), "Alice");
    EXPECT_EQ(msg->GetChild(3)->GetText(), "\xC2\xA0");
    EXPECT_EQ(msg->GetChild(4)->GetChild(0)->GetText(), "hi");
    EXPECT_EQ(msg->GetChild(2)->GetProperty("color"), "rgba(255,136,0,255)");
    EXPECT_EQ(msg->GetChild(4)->GetProperty("color"), "rgba(255,136,0,255)");
    EXPECT_NE(msg->GetChild(0)->GetProperty("color"), "rgba(255,136,0,255)");
    // Laid out without any style for the parts, they do not touch.
    context->Update();
    const float time_end = msg->GetChild(0)->GetAbsoluteOffset().x + msg->GetChild(0)->GetBoxSize().x;
    const float author_end = msg->GetChild(2)->GetAbsoluteOffset().x + msg->GetChild(2)->GetBoxSize().x;
    EXPECT_GT(msg->GetChild(2)->GetAbsoluteOffset().x, time_end + 2);
    EXPECT_GT(msg->GetChild(4)->GetAbsoluteOffset().x, author_end + 2);
    // Other formats: a system body with the whole text; markup stays text.
    for (const char* text : {":x", "no colon", "<b>Bob</b>: hey"})
        ASSERT_TRUE(overlay->append_chat_message("chat", chat, "messages", text, "", "#12345"));
    EXPECT_EQ(list->GetChild(3)->GetChild(2)->GetClassNames(), "message-body system-body");
    EXPECT_EQ(list->GetChild(3)->GetChild(2)->GetChild(0)->GetText(), "<b>Bob</b>: hey");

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
