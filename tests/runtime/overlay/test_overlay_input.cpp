// Input translation without a display: characters and surrogates, the key map, cursor names.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/gpu/gpu.hpp"
#include "runtime/overlay/input_translation.hpp"
#include "runtime/overlay/renderer/wic_render_interface.hpp"
#include "runtime/overlay/system_interface.hpp"
#include "ui/controls.hpp"
#include "ui/core.hpp"
#include "ui/element.hpp"

using namespace VekMP::Client;
using namespace VekMP::Platform;

namespace {

class NoWindow : public InputWindowOps {};

class InputTest : public ::testing::Test {
protected:
    VekMP::Gpu::MemorySurface surface{320, 200};
    std::unique_ptr<WicDx12RenderInterface> renderer;
    Rml::Context* context = nullptr;
    Rml::ElementFormControl* field = nullptr;
    TextInputMethodEditor_Win32 editor;
    NoWindow window;

    void SetUp() override {
        VekMP::Gpu::register_window_surface(0x1a, &surface);
        renderer = std::make_unique<WicDx12RenderInterface>(0x1a, DX12RendererOptions{1, 1, 1});
        Rml::SetRenderInterface(renderer.get());
        Rml::Initialise();
        Rml::LoadFontFace("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        context = Rml::CreateContext("input", {320, 200}, nullptr, &editor);
        auto* doc = context->LoadDocumentFromMemory(
            "<rml><body><input id='f' type='text' style='width: 100px; height: 20px;'/></body></rml>", "t.rml");
        doc->Show(Rml::ModalFlag::None, Rml::FocusFlag::None, Rml::ScrollFlag::Auto);
        context->Update();
        field = dynamic_cast<Rml::ElementFormControl*>(doc->GetElementById("f"));
        ASSERT_NE(field, nullptr);
        ASSERT_TRUE(field->Focus());
        reset_translation_state();
    }
    void TearDown() override {
        Rml::RemoveContext("input");
        Rml::Shutdown();
        renderer.reset();
        VekMP::Gpu::unregister_window_surface(0x1a);
    }
    void chars(std::initializer_list<char16_t> units) {
        for (char16_t u : units) {
            WindowMessage m;
            m.message = kWmChar;
            m.wparam = u;
            translate_window_message(context, editor, window, m);
        }
    }
};

}  // namespace

TEST_F(InputTest, CharactersAndSurrogates) {
    struct Case {
        std::initializer_list<char16_t> units;
        const char* text;
    };
    const Case cases[] = {
        {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},                      // one character from a pair
        {{0xDE00}, "\xEF\xBF\xBD"},                                  // a low surrogate alone
        {{0xD83D, u'a'}, "\xEF\xBF\xBD" "a"},                        // a high surrogate alone
        {{0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // the first of two highs
        {{1, 127, u'x'}, "x"},                                       // control codes are not text
    };
    for (const Case& c : cases) {
        field->SetValue("");
        chars(c.units);
        EXPECT_EQ(field->GetValue(), c.text);
    }
}

// Return's character in a text area: a carriage return arrives as a line break.
TEST_F(InputTest, ACarriageReturnIsALineBreak) {
    auto* doc = context->LoadDocumentFromMemory(
        "<rml><body><textarea id='t' style='width: 100px; height: 60px;'/></body></rml>", "area.rml");
    ASSERT_NE(doc, nullptr);
    doc->Show(Rml::ModalFlag::None, Rml::FocusFlag::None, Rml::ScrollFlag::Auto);
    context->Update();
    auto* area = dynamic_cast<Rml::ElementFormControl*>(doc->GetElementById("t"));
    ASSERT_NE(area, nullptr);
    ASSERT_TRUE(area->Focus());
    chars({u'a', 13, u'b'});
    EXPECT_EQ(area->GetValue(), "a\nb");
}

// A composition with a caret puts the field's caret inside it (nothing selected); a result
// replaces it and leaves the caret after the result.
TEST_F(InputTest, TheCompositionsCaretIsTheFieldsCaret) {
    field->SetValue("ab");
    auto* input = dynamic_cast<Rml::ElementFormControlInput*>(field);
    ASSERT_NE(input, nullptr);
    input->SetSelectionRange(1, 1);
    const auto compose = [&](std::intptr_t flags, const std::u16string& text, int caret) {
        WindowMessage m;
        m.message = kWmImeComposition;
        m.lparam = flags;
        m.text = text;
        m.caret = caret;
        translate_window_message(context, editor, window, m);
    };
    compose(kGcsCompStr | kGcsCursorPos, u"xyz", 1);
    EXPECT_EQ(field->GetValue(), "axyzb");
    int start = -1, end = -1;
    Rml::String selected;
    input->GetSelection(&start, &end, &selected);
    EXPECT_EQ(start, 2);
    EXPECT_EQ(end, 2);
    EXPECT_EQ(selected, "");
    compose(kGcsResultStr, u"Q", -1);
    EXPECT_EQ(field->GetValue(), "aQb");
    input->GetSelection(&start, &end, &selected);
    EXPECT_EQ(start, 2);
    EXPECT_EQ(end, 2);
    // A composition the input method drops (no flags) takes its text out again.
    compose(kGcsCompStr | kGcsCursorPos, u"xy", 2);
    EXPECT_EQ(field->GetValue(), "aQxyb");
    compose(0, u"", -1);
    EXPECT_EQ(field->GetValue(), "aQb");
}

// Before any caret was given, a composition is shown selected as a whole.
TEST_F(InputTest, ACompositionWithoutACaretIsSelected) {
    field->SetValue("ab");
    auto* input = dynamic_cast<Rml::ElementFormControlInput*>(field);
    ASSERT_NE(input, nullptr);
    input->SetSelectionRange(1, 1);
    WindowMessage m;
    m.message = kWmImeComposition;
    m.lparam = kGcsCompStr;
    m.text = u"xy";
    translate_window_message(context, editor, window, m);
    int start = -1, end = -1;
    Rml::String selected;
    input->GetSelection(&start, &end, &selected);
    EXPECT_EQ(selected, "xy");
    EXPECT_EQ(start, 1);
    EXPECT_EQ(end, 3);
}

// The left button takes the mouse capture on its press and gives it back before its release
// reaches the documents.
TEST_F(InputTest, TheLeftButtonHoldsTheCaptureWhileDown) {
    struct Spy : InputWindowOps {
        std::vector<std::string> calls;
        void capture_mouse() override { calls.push_back("capture"); }
        void release_mouse() override { calls.push_back("release"); }
    } spy;
    struct Listener : Rml::EventListener {
        std::vector<std::string>* calls = nullptr;
        void ProcessEvent(Rml::Event& e) override { calls->push_back(e.GetType()); }
    } listener;
    listener.calls = &spy.calls;
    context->AddEventListener("mousedown", &listener, true);
    context->AddEventListener("mouseup", &listener, true);
    WindowMessage m;
    m.message = kWmMouseMove;
    m.lparam = 5 | (5 << 16);
    translate_window_message(context, editor, spy, m);
    m.message = kWmLButtonDown;
    translate_window_message(context, editor, spy, m);
    m.message = kWmLButtonUp;
    translate_window_message(context, editor, spy, m);
    m.message = kWmRButtonDown;
    translate_window_message(context, editor, spy, m);
    context->RemoveEventListener("mousedown", &listener, true);
    context->RemoveEventListener("mouseup", &listener, true);
    EXPECT_EQ(spy.calls, (std::vector<std::string>{"mousedown", "capture", "release", "mouseup", "mousedown"}));
}

// One notch of the wheel away from the user scrolls by -1.
TEST_F(InputTest, AWheelNotchAwayIsMinusOne) {
    struct Listener : Rml::EventListener {
        std::vector<float> deltas;
        void ProcessEvent(Rml::Event& e) override { deltas.push_back(e.GetParameter<float>("wheel_delta", 0.f)); }
    } listener;
    context->AddEventListener("mousescroll", &listener, true);
    WindowMessage m;
    m.message = kWmMouseMove;
    m.lparam = 5 | (5 << 16);
    translate_window_message(context, editor, window, m);
    m.message = kWmMouseWheel;
    m.wparam = std::uintptr_t(120) << 16;
    translate_window_message(context, editor, window, m);
    m.wparam = std::uintptr_t(std::uint16_t(-240)) << 16;
    translate_window_message(context, editor, window, m);
    context->RemoveEventListener("mousescroll", &listener, true);
    EXPECT_EQ(listener.deltas, (std::vector<float>{-1.f, 2.f}));
}

// Each window message reaches the context as its own event: the position from both halves of the
// second parameter, the key's identifier, the button's number, the pointer leaving.
TEST_F(InputTest, WindowMessagesReachTheContextAsTheirEvents) {
    struct Listener : Rml::EventListener {
        std::vector<std::string> seen;
        void ProcessEvent(Rml::Event& e) override {
            const std::string& t = e.GetType();
            if (t == "mousemove")
                seen.push_back(t + " " + std::to_string(e.GetParameter<int>("mouse_x", -1)) + "," +
                               std::to_string(e.GetParameter<int>("mouse_y", -1)));
            else if (t == "keydown" || t == "keyup")
                seen.push_back(t + " " + std::to_string(e.GetParameter<int>("key_identifier", -1)));
            else if (t == "mousedown" || t == "mouseup")
                seen.push_back(t + " " + std::to_string(e.GetParameter<int>("button", -1)));
            else
                seen.push_back(t);
        }
    } listener;
    const char* types[] = {"mousemove", "keydown", "keyup", "mousedown", "mouseup", "mouseout"};
    for (const char* t : types) context->AddEventListener(t, &listener, true);
    const std::pair<std::uint32_t, std::uintptr_t> messages[] = {
        {kWmMouseMove, 0}, {kWmKeyDown, 0x41}, {kWmKeyUp, 0x41}, {kWmRButtonDown, 0}, {kWmRButtonUp, 0},
        {kWmMButtonDown, 0}, {kWmMButtonUp, 0}, {kWmMouseLeave, 0},
    };
    for (const auto& [message, wparam] : messages) {
        WindowMessage m;
        m.message = message;
        m.wparam = wparam;
        m.lparam = 7 | (9 << 16);
        translate_window_message(context, editor, window, m);
    }
    for (const char* t : types) context->RemoveEventListener(t, &listener, true);
    const std::string a = std::to_string(int(Rml::Input::KI_A));
    EXPECT_EQ(listener.seen, (std::vector<std::string>{"mousemove 7,9", "keydown " + a, "keyup " + a, "mousedown 1",
                                                       "mouseup 1", "mousedown 2", "mouseup 2", "mouseout"}));
}

TEST(InputKeyMap, VirtualKeysAndCursorNames) {
    using namespace Rml::Input;
    const std::pair<int, KeyIdentifier> keys[] = {
        {0x54, KI_T}, {0x10, KI_LSHIFT}, {0x11, KI_LCONTROL}, {0x12, KI_LMENU}, {0xA0, KI_UNKNOWN},
        {0x0D, KI_RETURN}, {0x92, KI_OEM_NEC_EQUAL}, {0x87, KI_F24}, {0x69, KI_NUMPAD9}, {0x01, KI_UNKNOWN},
    };
    for (const auto& [vk, ki] : keys) EXPECT_EQ(to_key_identifier(vk), ki) << vk;
    const std::pair<const char*, int> cursors[] = {
        {"", 32512}, {"arrow", 32512}, {"text", 32513}, {"pointer", 32649}, {"rmlui-scroll-up", 32646},
        {"move", 32646}, {"resize", 32642}, {"unavailable", 32648}, {"cross", 32515}, {"wait", 0},
    };
    for (const auto& [name, id] : cursors) EXPECT_EQ(cursor_id_of_name(name), id) << name;
}

// The toolkit's clipboard and input-method calls reach the overlay window through the window
// system: the clipboard keeps characters outside the basic plane and is left alone when empty;
// the input method's candidates go below the caret's line (coordinates truncated).
TEST(OverlaySystemInterfaceWindow, ClipboardAndInputMethodSpot) {
    HeadlessWindowSystem& headless = headless_window_system();
    set_window_system(nullptr);
    headless.reset();
    const WindowHandle overlay_window = headless.create_window(u"VekMP.Overlay");
    OverlaySystemInterface system(overlay_window, 1);
    Rml::String text = "kept";
    system.GetClipboardText(text);
    EXPECT_EQ(text, "kept");
    system.SetClipboardText("a\xF0\x9F\x98\x80 b");
    system.GetClipboardText(text);
    EXPECT_EQ(text, "a\xF0\x9F\x98\x80 b");

    system.ActivateKeyboard({10.7f, 20.9f}, 15.8f);
    int x = 0, y = 0, candidates_y = 0;
    ASSERT_TRUE(headless.input_method_spot(overlay_window, x, y, candidates_y));
    EXPECT_EQ(x, 10);
    EXPECT_EQ(y, 20);
    EXPECT_EQ(candidates_y, 20 + 15 + 2);

    // Without an overlay window nothing is set or read.
    OverlaySystemInterface windowless(0, 1);
    windowless.SetClipboardText("other");
    windowless.GetClipboardText(text);
    EXPECT_EQ(text, "a\xF0\x9F\x98\x80 b");
    headless.reset();
}

// The toolkit's clock runs in seconds from the interface's construction.
TEST(OverlaySystemInterfaceWindow, ElapsedTimeIsInSeconds) {
    OverlaySystemInterface system(0, 0);
    const double start = system.GetElapsedTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double later = system.GetElapsedTime();
    EXPECT_GE(start, 0.0);
    EXPECT_LT(start, 5.0);
    EXPECT_GE(later - start, 0.09);
    EXPECT_LT(later - start, 5.0);
}

// A flood of refusal lines (numbers change from line to line) is written once a second per kind
// with the count of the rest, and the count of the last second is written once that second ends.
TEST(OverlayLog, RepeatedLinesAreFoldedAndEveryOneIsCounted) {
    OverlaySystemInterface system(0, 0);
    std::vector<std::string> out;
    std::uint64_t now = 5000;
    system.write_line = [&out](const std::string& line) { out.push_back(line); };
    system.clock_ms = [&now] { return now; };
    for (int i = 0; i < 2500; ++i) {
        now = 5000 + std::uint64_t(i);  // 1,000 lines a second for 2.5 s
        system.LogMessage(Rml::Log::LT_ERROR, "GUI limit of resource r reached: " + std::to_string(50000 + i) + " elements");
        if (i % 10 == 0) system.LogMessage(Rml::Log::LT_ERROR, "DirectX-12: no free shader-resource descriptor (all 128 in use).");
    }
    system.flush_log();
    EXPECT_LE(out.size(), 6u);
    now += 1000;
    system.flush_log();
    system.flush_log();
    int gui = 0, descriptor = 0;
    for (const std::string& line : out) {
        int n = 1;
        if (const auto open = line.rfind(" ("); open != std::string::npos && line.find("similar lines left out") != std::string::npos)
            n += std::stoi(line.substr(open + 2));
        (line.rfind("GUI limit", 0) == 0 ? gui : descriptor) += n;
    }
    EXPECT_EQ(gui, 2500);
    EXPECT_EQ(descriptor, 250);
    EXPECT_LE(out.size(), 8u);
    EXPECT_EQ(out.front(), "GUI limit of resource r reached: 50000 elements");
}

// Without a window to publish on, publication fails and says so once in the interface's life.
TEST(OverlaySystemInterfaceWindow, AFailedCursorPublicationIsReportedOnce) {
    OverlaySystemInterface system(0, 42);
    testing::internal::CaptureStderr();
    system.publish_cursor_ownership();
    system.publish_cursor_ownership();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "GUI cursor ownership publication failed; native cursor coordination unavailable.\n";
    ASSERT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << "reported twice";
}
