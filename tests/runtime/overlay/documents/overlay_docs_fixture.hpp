// A toolkit context with a render interface that only counts, the overlay on it, and two
// resources' documents (a chat panel and a shop) for the document, event and chat tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include "common/sha256.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/image/image.hpp"
#include "runtime/core/resource_catalog.hpp"
#include "runtime/core/resource_paths.hpp"
#include "runtime/overlay/overlay_impl.hpp"
#include "ui/text/font.hpp"

namespace overlay_docs_test {

using namespace VekMP::Client;
namespace fs = std::filesystem;
namespace In = Rml::Input;


// Compiled geometry and generated textures draw their handles from one counter, so no two results
// of this object share a number, and the drawing calls do nothing. Layout, focus and events can
// then be tested without a graphics device.
class NullRender : public Rml::RenderInterface {
public:
    // Starts at 1 because the toolkit reads a zero handle as a failure.
    uintptr_t next = 1;
    Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex>, Rml::Span<const int>) override { return next++; }
    void RenderGeometry(Rml::CompiledGeometryHandle, Rml::Vector2f, Rml::TextureHandle) override {}
    void ReleaseGeometry(Rml::CompiledGeometryHandle) override {}
    // Zero reports that the image could not be loaded.
    Rml::TextureHandle LoadTexture(Rml::Vector2i&, const std::string&) override { return 0; }
    Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte>, Rml::Vector2i) override { return next++; }
    void ReleaseTexture(Rml::TextureHandle) override {}
    void EnableScissorRegion(bool) override {}
    void SetScissorRegion(Rml::Rectanglei) override {}
};

// The list is 100px high with 14px text, so the 30 lines of the scrolling test need over 400px and
// must overflow. The send button is the form's submit button too, which lets the tests check that
// one click gives one submit.
inline constexpr const char* kChatRml = R"(<rml><head><style>
body { width: 100%; height: 100%; font-family: DejaVu Sans; font-size: 14px; }
#panel { position: absolute; left: 10px; top: 400px; width: 400px; }
#messages { display: block; height: 100px; overflow-y: auto; }
#chat-input { display: block; width: 300px; height: 24px; }
#send { display: block; width: 60px; height: 24px; }
</style></head><body><div id="panel"><div id="messages"/>
<form id="chat-form"><input id="chat-input" type="text" name="text"/><input id="send" type="submit" value="Send"/></form>
</div></body></rml>)";

// The tests expect events dispatched on the span to be named row3, the element around it. Script
// input is raised only when the body's attribute is exactly "true".
inline constexpr const char* kShopRml = R"(<rml><body data-script-input="true"><div id="row3"><span id="">x</span></div>
<input id="secret" type="password" value="hunter2"/></body></rml>)";

// A document with room for every kind of growth: slots for inner RML, a message list and 200
// inputs.
inline std::string big_document() {
    std::string rml = "<rml><body><div id='s1'/><div id='s2'/><div id='messages'/><div id='e'/>";
    // The ids run from in0 to in199, so a test can fill one field after another until the budget
    // refuses.
    for (int i = 0; i < 200; ++i) rml += "<input id='in" + std::to_string(i) + "' type='text'/>";
    return rml + "</body></rml>";
}

// Keeps log lines for tests that look for refusal messages, and a clipboard in memory, so a paste
// test sets its own text and leaves the desktop's alone.
class LogCapture : public Rml::SystemInterface {
public:
    std::vector<std::string> lines;
    std::string clipboard;
    bool LogMessage(Rml::Log::Type, const Rml::String& message) override {
        lines.push_back(message);
        // True lets the program go on; false would ask the toolkit to break into the debugger.
        return true;
    }
    void SetClipboardText(const Rml::String& text) override { clipboard = text; }
    void GetClipboardText(Rml::String& text) override { text = clipboard; }
};

// SetUp's callback fills this by position, so the field order must stay that of the callback's
// arguments.
struct Event {
    std::string kind, resource, document, element, value;
};

class OverlayDocs : public ::testing::Test {
protected:
    fs::path root;
    NullRender render;
    // A derived fixture may point this at a real renderer, but only before SetUp, which hands it
    // to the toolkit.
    Rml::RenderInterface* render_interface = &render;
    std::function<void(DownloadedResources&)> more_files;  // set by a fixture before SetUp
    std::unique_ptr<RmlUiOverlay> overlay;
    Rml::Context* context = nullptr;
    std::vector<Event> events;
    std::vector<bool> chat_states;
    LogCapture logs;

    void SetUp() override {
        // The process id keeps test processes running side by side apart. For process 4711 the
        // root is vek_overlay_docs_4711/rev in the temporary folder, and removing its parent
        // clears everything.
        root = fs::temp_directory_path() / ("vek_overlay_docs_" + std::to_string(::getpid())) / "rev";
        fs::remove_all(root.parent_path());
        DownloadedResources res;
        res.root = root;
        Add(res, "chat", "ui/chat.rml", kChatRml);
        Add(res, "shop", "ui/shop.rml", kShopRml);
        for (const char* r : {"big", "r0", "r1", "r2", "r3"}) Add(res, r, "ui/big.rml", big_document());
        std::string rules;
        // Stops at the first rule that brings the sheet to 614400 bytes or more, a size the style
        // sheet test divides the budget by.
        for (int i = 0; rules.size() < 600 * 1024; ++i) rules += ".c" + std::to_string(i) + " { color: red; }\n";
        Add(res, "styled", "ui/styled.rml", "<rml><head><link type='text/rcss' href='big.rcss'/></head><body/></rml>");
        Add(res, "styled", "ui/big.rcss", rules);
        // Runs before load_resources, so the extra files are in the catalogue the overlay gets.
        if (more_files) more_files(res);
        overlay = std::make_unique<RmlUiOverlay>(1, false);
        // The interfaces must be in place before Initialise, and the file interface belongs to the
        // overlay, so the overlay is made first.
        Rml::SetRenderInterface(render_interface);
        Rml::SetSystemInterface(&logs);
        Rml::SetFileInterface(&overlay->impl().file_interface);
        ASSERT_TRUE(Rml::Initialise());
        Rml::SetFontFaceBudget(&overlay->impl());
        // The system fonts open through the overlay's file interface.
        ASSERT_EQ(overlay->impl().load_system_fonts(), int(ResourceFileInterface::system_font_files().size()));
        // The chat panel starts at 400px and its parts add 148px, so the send button lies inside
        // the 720px height and can be clicked.
        context = Rml::CreateContext("overlay", {1280, 720});
        overlay->load_resources(res);
        overlay->attach_context(context);
        overlay->set_gui_event_callback([this](auto& k, auto& r, auto& d, auto& e, auto& v) { events.push_back({k, r, d, e, v}); });
        overlay->set_chat_state_callback([this](bool open) { chat_states.push_back(open); });
    }
    // The order matters: documents are detached while their context lives, and the toolkit shuts
    // down while the overlay, whose file interface it uses, still exists. The folder goes last.
    void TearDown() override {
        overlay->impl().detach_documents();
        Rml::RemoveContext("overlay");
        Rml::Shutdown();
        Rml::SetSystemInterface(nullptr);
        overlay.reset();
        fs::remove_all(root.parent_path());
    }
    // Needs root to be set, since the file is written where cache_path_for puts the finished
    // entry. Size and hash come from the content itself, so they agree with the file.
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
        // Binary mode keeps the bytes equal to those hashed, and the temporary stream closes at
        // the end of the statement, so the file is complete before anything reads it.
        std::ofstream(p, std::ios::binary) << content;
    }
    std::string Folder(const std::string& resource) { return (root / "resources" / resource).string(); }
    void Key(In::KeyIdentifier k) {
        context->ProcessKeyDown(k, 0);
        context->ProcessKeyUp(k, 0);
    }
    // Counts from the last time the test cleared events, not from the start of the test.
    int Count(const std::string& kind) {
        int n = 0;
        for (const auto& e : events) n += e.kind == kind;
        return n;
    }
};


}  // namespace overlay_docs_test
