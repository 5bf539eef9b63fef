// Input through the context: events and their parameters, focus, form controls, text editing,
// scrolling.
#include "tests/ui/ui_harness.hpp"
#include "ui/core/limits.hpp"

using namespace ui_test;
using Rml::Input::KeyIdentifier;
namespace In = Rml::Input;

namespace {

struct Recorded {
    std::string type;
    std::string target;
    Rml::Dictionary parameters;
};

class Recorder : public Rml::EventListener {
public:
    std::vector<Recorded> events;
    void ProcessEvent(Rml::Event& event) override {
        Rml::Element* t = event.GetTargetElement();
        events.push_back({event.GetType(), t ? t->GetId() : "", event.GetParameters()});
    }
    const Recorded* Find(const std::string& type, size_t nth = 0) const {
        for (const auto& e : events)
            if (e.type == type && nth-- == 0) return &e;
        return nullptr;
    }
    std::vector<std::string> Types() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.type + "@" + e.target);
        return out;
    }
};

class ClipboardSystem : public LogSystemInterface {
public:
    std::string clipboard;
    double now = 100;
    void SetClipboardText(const std::string& text) override { clipboard = text; }
    void GetClipboardText(std::string& text) override { text = clipboard; }
    double GetElapsedTime() override { return now; }
};

class ControlsTest : public UiTest {
protected:
    ClipboardSystem clip;
    Recorder recorder;
    static constexpr const char* kEvents[] = {"click", "dblclick", "mousedown", "mouseup", "mouseover", "mouseout",
                                              "mousescroll", "keydown", "keyup", "textinput", "focus", "blur",
                                              "change", "submit"};
    void SetUp() override {
        UiTest::SetUp();
        Rml::SetSystemInterface(&clip);
        for (const char* e : kEvents) context->AddEventListener(e, &recorder, true);
    }
    void TearDown() override {
        for (const char* e : kEvents) context->RemoveEventListener(e, &recorder, true);
        UiTest::TearDown();
    }
    Rml::Vector2f Centre(Rml::Element* e) {
        context->Update();
        const Rml::Vector2f p = e->GetAbsoluteOffset(Rml::BoxArea::Border), s = e->GetBoxSize(Rml::BoxArea::Border);
        return {p.x + s.x / 2, p.y + s.y / 2};
    }
    void ClickAt(Rml::Vector2f p, int button = 0, int mods = 0) {
        context->ProcessMouseMove(int(p.x), int(p.y), mods);
        context->ProcessMouseButtonDown(button, mods);
        context->ProcessMouseButtonUp(button, mods);
        clip.now += 1;  // no accidental double clicks
    }
    void ClickOn(Rml::Element* e, int button = 0) { ClickAt(Centre(e), button); }
    void Key(KeyIdentifier k, int mods = 0) {
        context->ProcessKeyDown(k, mods);
        context->ProcessKeyUp(k, mods);
    }
    void Type(const std::string& text) {
        for (char c : text) context->ProcessTextInput(std::string(1, c));
    }
    std::string Value(Rml::ElementDocument* doc, const char* id) {
        auto* fc = dynamic_cast<Rml::ElementFormControl*>(doc->GetElementById(id));
        return fc ? fc->GetValue() : "<not a control>";
    }
    std::string FocusId() {
        Rml::Element* f = context->GetFocusElement();
        return f ? f->GetId() : "";
    }
};

}  // namespace

TEST_F(ControlsTest, MouseAndKeyEventsCarryTheParametersListenersRead) {
    Rml::ElementDocument* doc = Load("chat_input.rml");
    ASSERT_NE(doc, nullptr);
    Rml::Element* send = doc->GetElementById("send");
    const Rml::Vector2f c = Centre(send);

    ClickAt(c, 1, In::KM_SHIFT);  // right click: no click event
    const Recorded* down = recorder.Find("mousedown");
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(down->target, "send");
    EXPECT_EQ(Rml::Get(down->parameters, "button", -1), 1);
    EXPECT_EQ(Rml::Get(down->parameters, "mouse_x", -1), int(c.x));
    EXPECT_EQ(Rml::Get(down->parameters, "shift_key", -1), 1);
    EXPECT_EQ(Rml::Get(down->parameters, "ctrl_key", -1), 0);
    EXPECT_NE(recorder.Find("mouseup"), nullptr);
    EXPECT_EQ(recorder.Find("click"), nullptr);
    EXPECT_NE(recorder.Find("mouseover"), nullptr);

    recorder.events.clear();
    ClickOn(send);
    ASSERT_NE(recorder.Find("click"), nullptr);
    EXPECT_EQ(recorder.Find("click")->target, "send");
    EXPECT_EQ(Rml::Get(recorder.Find("click")->parameters, "button", -1), 0);

    // A second click soon after on the same element is a double click.
    recorder.events.clear();
    context->ProcessMouseButtonDown(0, 0);
    context->ProcessMouseButtonUp(0, 0);
    context->ProcessMouseButtonDown(0, 0);
    context->ProcessMouseButtonUp(0, 0);
    EXPECT_NE(recorder.Find("dblclick"), nullptr);

    recorder.events.clear();
    context->ProcessMouseWheel(-1.f, 0);
    ASSERT_NE(recorder.Find("mousescroll"), nullptr);
    EXPECT_FLOAT_EQ(Rml::Get(recorder.Find("mousescroll")->parameters, "wheel_delta", 0.f), -1.f);

    // Keys go to the focused element (the document when nothing else has the focus).
    recorder.events.clear();
    EXPECT_TRUE(context->ProcessKeyDown(In::KI_Z, In::KM_CTRL));
    ASSERT_NE(recorder.Find("keydown"), nullptr);
    EXPECT_EQ(recorder.Find("keydown")->target, "chat");
    EXPECT_EQ(Rml::Get(recorder.Find("keydown")->parameters, "key_identifier", -1), int(In::KI_Z));
    EXPECT_EQ(Rml::Get(recorder.Find("keydown")->parameters, "ctrl_key", -1), 1);

    // Leaving the window sends mouseout and hovers nothing.
    recorder.events.clear();
    context->ProcessMouseLeave();
    EXPECT_NE(recorder.Find("mouseout"), nullptr);
    EXPECT_FALSE(context->IsMouseInteracting());
    EXPECT_FALSE(context->ProcessMouseMove(5, 5, 0));  // the full-window document is under it
    doc->Hide();
    EXPECT_TRUE(context->ProcessMouseMove(6, 6, 0));   // nothing is
}

TEST_F(ControlsTest, PhasesStopPropagationAndDefaultActions) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>body{width:100%;height:100%;} #box{display:block;width:100px;height:100px;}</style></head>"
        "<body id='doc'><form id='f'><input id='in' type='text' name='t' style='width:80px;height:20px;display:block'/></form>"
        "<div id='box'/></body></rml>");
    ASSERT_NE(doc, nullptr);
    Rml::Element* in = doc->GetElementById("in");
    ASSERT_TRUE(in->Focus());

    // A listener that stops propagation on the document hides the event from bubble listeners
    // above, but the field still takes the text (default actions run anyway).
    struct Stopper : Rml::EventListener {
        void ProcessEvent(Rml::Event& e) override { e.StopPropagation(); }
    } stopper;
    Recorder bubble;
    doc->AddEventListener("textinput", &stopper, false);
    context->AddEventListener("textinput", &bubble, false);
    EXPECT_FALSE(context->ProcessTextInput("x"));
    EXPECT_EQ(Value(doc, "in"), "x");
    EXPECT_TRUE(bubble.events.empty());
    EXPECT_EQ(recorder.Find("textinput")->target, "in");  // capture listeners saw it
    doc->RemoveEventListener("textinput", &stopper, false);
    context->RemoveEventListener("textinput", &bubble, false);

    // StopImmediatePropagation also skips the other listeners of the same element.
    struct Immediate : Rml::EventListener {
        void ProcessEvent(Rml::Event& e) override { e.StopImmediatePropagation(); }
    } immediate;
    Recorder second;
    in->AddEventListener("keydown", &immediate);
    in->AddEventListener("keydown", &second);
    context->ProcessKeyDown(In::KI_A, 0);
    EXPECT_TRUE(second.events.empty());
    in->RemoveEventListener("keydown", &immediate);
    in->RemoveEventListener("keydown", &second);

    // Return in the field submits its form; its key is used, so the context reports it consumed.
    recorder.events.clear();
    EXPECT_FALSE(context->ProcessKeyDown(In::KI_RETURN, 0));
    const Recorded* submit = recorder.Find("submit");
    ASSERT_NE(submit, nullptr);
    EXPECT_EQ(submit->target, "f");
    EXPECT_EQ(Rml::Get(submit->parameters, "t", std::string()), "x");
}

TEST_F(ControlsTest, FocusMovesWithTabAndClicks) {
    Rml::ElementDocument* doc = Load("login.rml");
    ASSERT_NE(doc, nullptr);
    // Tab walks the controls in document order, skipping the disabled one, and wraps.
    std::vector<std::string> order;
    for (int i = 0; i < 8; ++i) {
        Key(In::KI_TAB);
        order.push_back(FocusId());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"user", "pass", "remember", "eu", "us", "class", "login", "user"}));
    Key(In::KI_TAB, In::KM_SHIFT);
    EXPECT_EQ(FocusId(), "login");
    EXPECT_TRUE(doc->GetElementById("login")->IsPseudoClassSet("focus-visible"));

    // A click focuses the control; focus and blur events are sent.
    recorder.events.clear();
    ClickOn(doc->GetElementById("pass"));
    EXPECT_EQ(FocusId(), "pass");
    EXPECT_FALSE(doc->GetElementById("pass")->IsPseudoClassSet("focus-visible"));
    ASSERT_NE(recorder.Find("blur"), nullptr);
    EXPECT_EQ(recorder.Find("blur")->target, "login");
    EXPECT_EQ(recorder.Find("focus")->target, "pass");
    // :focus styles follow.
    context->Update();
    EXPECT_EQ(doc->GetElementById("pass")->GetProperty("background-color"), "rgba(32,48,64,255)");
    // A click on the disabled field leaves the focus with the document.
    ClickOn(doc->GetElementById("off"));
    EXPECT_EQ(FocusId(), "login-doc");
}

TEST_F(ControlsTest, HoverAndActiveFollowTheMouse) {
    Rml::ElementDocument* doc = Load("login.rml");
    Rml::Element* login = doc->GetElementById("login");
    const Rml::Vector2f c = Centre(login);
    context->ProcessMouseMove(int(c.x), int(c.y), 0);
    EXPECT_TRUE(login->IsPseudoClassSet("hover"));
    EXPECT_TRUE(doc->GetElementById("form")->IsPseudoClassSet("hover"));
    context->ProcessMouseButtonDown(0, 0);
    context->Update();
    EXPECT_EQ(login->GetProperty("color"), "rgba(255,0,0,255)");
    context->ProcessMouseButtonUp(0, 0);
    context->Update();
    EXPECT_EQ(login->GetProperty("color"), "rgba(255,255,0,255)");
    context->ProcessMouseMove(1200, 700, 0);
    EXPECT_FALSE(login->IsPseudoClassSet("hover"));
}

TEST_F(ControlsTest, TypedLineWithEditsAndSelection) {
    Rml::ElementDocument* doc = Load("chat_input.rml");
    auto* input = dynamic_cast<Rml::ElementFormControlInput*>(doc->GetElementById("chat-input"));
    ASSERT_NE(input, nullptr);
    ClickOn(input);
    ASSERT_EQ(FocusId(), "chat-input");

    Type("hello world");
    Key(In::KI_LEFT, In::KM_CTRL);                 // before "world"
    Key(In::KI_END, In::KM_SHIFT);                 // select "world"
    std::string selected;
    input->GetSelection(nullptr, nullptr, &selected);
    EXPECT_EQ(selected, "world");
    Key(In::KI_C, In::KM_CTRL);
    EXPECT_EQ(clip.clipboard, "world");
    Type("there");                                 // replaces the selection
    EXPECT_EQ(input->GetValue(), "hello there");
    Key(In::KI_BACK, In::KM_CTRL);                 // deletes the word before the caret
    EXPECT_EQ(input->GetValue(), "hello ");
    Key(In::KI_V, In::KM_CTRL);
    EXPECT_EQ(input->GetValue(), "hello world");
    Key(In::KI_HOME);
    Key(In::KI_DELETE);
    Key(In::KI_RIGHT, In::KM_SHIFT);
    Key(In::KI_X, In::KM_CTRL);
    EXPECT_EQ(input->GetValue(), "llo world");
    EXPECT_EQ(clip.clipboard, "e");
    Key(In::KI_Z, In::KM_CTRL);                    // undo the cut, then the delete
    Key(In::KI_Z, In::KM_CTRL);
    EXPECT_EQ(input->GetValue(), "hello world");
    // The value attribute follows the field, and a change event carries each edit's value.
    EXPECT_EQ(input->GetAttribute<std::string>("value", ""), "hello world");
    const Recorded* change = nullptr;
    for (const auto& e : recorder.events)
        if (e.type == "change") change = &e;
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(Rml::Get(change->parameters, "value", std::string()), "hello world");

    // A click places the caret; shift+click extends the selection from it.
    input->SetValue("abcdef");
    const Rml::Vector2f origin = input->GetAbsoluteOffset(Rml::BoxArea::Content);
    ClickAt({origin.x + 1, origin.y + 5});
    context->ProcessMouseMove(int(origin.x + 200), int(origin.y + 5), 0);
    context->ProcessMouseButtonDown(0, In::KM_SHIFT);
    context->ProcessMouseButtonUp(0, In::KM_SHIFT);
    input->GetSelection(nullptr, nullptr, &selected);
    EXPECT_EQ(selected, "abcdef");
}

TEST_F(ControlsTest, TextFieldLimitsAndSpecialText) {
    Rml::ElementDocument* doc = Load("login.rml");
    auto* user = dynamic_cast<Rml::ElementFormControlInput*>(doc->GetElementById("user"));
    ASSERT_TRUE(user->Focus());
    Type("0123456789abcdefXYZ");                   // maxlength 16
    EXPECT_EQ(user->GetValue(), "0123456789abcdef");
    user->SetValue("");
    EXPECT_FALSE(context->ProcessTextInput("\xC3\xA9\xF0\x9F\x98\x80"));  // é and an emoji: two characters
    Key(In::KI_BACK);
    EXPECT_EQ(user->GetValue(), "\xC3\xA9");
    Type("a\nb\tc\x7f");                           // a one-line field drops control characters
    EXPECT_EQ(user->GetValue(), "\xC3\xA9" "abc");
    // Ctrl+A selects all; typing replaces it.
    Key(In::KI_A, In::KM_CTRL);
    Type("z");
    EXPECT_EQ(user->GetValue(), "z");

    // A password field shows bullets and never copies its text.
    auto* pass = dynamic_cast<Rml::ElementFormControlInput*>(doc->GetElementById("pass"));
    ASSERT_TRUE(pass->Focus());
    Type("s3cret");
    EXPECT_EQ(pass->GetValue(), "s3cret");
    EXPECT_EQ(pass->GetChild(0)->GetText(), "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
    clip.clipboard = "unchanged";
    Key(In::KI_A, In::KM_CTRL);
    Key(In::KI_C, In::KM_CTRL);
    EXPECT_EQ(clip.clipboard, "unchanged");

    // A disabled field takes no text.
    auto* off = dynamic_cast<Rml::ElementFormControlInput*>(doc->GetElementById("off"));
    off->SetDisabled(false);
    ASSERT_TRUE(off->Focus());
    off->SetDisabled(true);
    Type("q");
    EXPECT_EQ(off->GetValue(), "");
}

TEST_F(ControlsTest, TextAreaLinesAndComposition) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>body{font-family:DejaVu Sans;font-size:14px;} textarea{display:block;width:300px;height:100px;}</style></head>"
        "<body><textarea id='notes'>first &amp; <b>line</b></textarea></body></rml>");
    auto* area = dynamic_cast<Rml::ElementFormControlTextArea*>(doc->GetElementById("notes"));
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->GetValue(), "first & line");  // content is text, never markup
    ASSERT_TRUE(area->Focus());
    Key(In::KI_END, In::KM_CTRL);
    Key(In::KI_RETURN);
    Type("second");
    Key(In::KI_UP);
    Key(In::KI_HOME);
    Type(">");
    EXPECT_EQ(area->GetValue(), ">first & line\nsecond");

    // An input method composes through the text input context: the composed range is replaced
    // and committed in place.
    struct Handler : Rml::TextInputHandler {
        Rml::TextInputContext* active = nullptr;
        void OnActivate(Rml::TextInputContext* c) override { active = c; }
        void OnDeactivate(Rml::TextInputContext* c) override { if (active == c) active = nullptr; }
        void OnDestroy(Rml::TextInputContext* c) override { if (active == c) active = nullptr; }
    } handler;
    Rml::Context* ime_context = Rml::CreateContext("ime", {800, 600}, nullptr, &handler);
    Rml::ElementDocument* d2 = ime_context->LoadDocumentFromMemory(
        "<rml><body><input id='f' type='text' value='ab'/></body></rml>", "/mem/ime.rml");
    d2->Show();
    auto* field = dynamic_cast<Rml::ElementFormControlInput*>(d2->GetElementById("f"));
    ASSERT_TRUE(field->Focus());
    ASSERT_NE(handler.active, nullptr);
    handler.active->SetSelectionRange(1, 1);
    handler.active->SetText("\xE3\x81\x8B", 1, 1);  // composing one character between a and b
    handler.active->SetCompositionRange(1, 2);
    handler.active->SetText("\xE8\x9A\x8A", 1, 2);  // converted
    handler.active->CommitComposition("\xE8\x9A\x8A");
    EXPECT_EQ(field->GetValue(), "a\xE8\x9A\x8A" "b");
    int start = -1, end = -1;
    handler.active->GetSelectionRange(start, end);
    EXPECT_EQ(start, 2);
    EXPECT_EQ(end, 2);
    field->Blur();
    EXPECT_EQ(handler.active, nullptr);
    Rml::RemoveContext("ime");
}

TEST_F(ControlsTest, SubmitCarriesTheFormValues) {
    Rml::ElementDocument* doc = Load("login.rml");
    ClickOn(doc->GetElementById("user"));
    Type("alice");
    Key(In::KI_TAB);
    Type("pw");
    Key(In::KI_TAB);
    Key(In::KI_SPACE);                             // checks "remember"
    ClickOn(doc->GetElementById("us"));            // radio: unchecks "eu"
    EXPECT_FALSE(doc->GetElementById("eu")->HasAttribute("checked"));
    auto* select = dynamic_cast<Rml::ElementFormControlSelect*>(doc->GetElementById("class"));
    ASSERT_TRUE(select->Focus());
    Key(In::KI_DOWN);
    Key(In::KI_DOWN);
    EXPECT_EQ(select->GetValue(), "rogue");
    // The list opens on a click and picks the clicked option.
    ClickOn(select);
    EXPECT_TRUE(select->IsPseudoClassSet("open"));
    ClickOn(select->GetOption(1));
    EXPECT_EQ(select->GetValue(), "warrior");
    EXPECT_FALSE(select->IsPseudoClassSet("open"));
    context->Update();
    EXPECT_EQ(doc->GetElementById("remember")->GetProperty("color"), "rgba(0,255,0,255)");  // :checked

    recorder.events.clear();
    ClickOn(doc->GetElementById("login"));
    const Recorded* submit = recorder.Find("submit");
    ASSERT_NE(submit, nullptr);
    const std::map<std::string, std::string> expected = {
        {"user", "alice"}, {"password", "pw"}, {"remember", "yes"}, {"region", "us"},
        {"class", "warrior"}, {"action", "login"}, {"submit", "login"}};
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : submit->parameters) got[k] = v.Get<std::string>();
    EXPECT_EQ(got, expected);  // the disabled field is not submitted

    // Change events name the control and carry its value.
    ClickOn(doc->GetElementById("remember"));
    const Recorded* change = nullptr;
    for (const auto& e : recorder.events)
        if (e.type == "change") change = &e;
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->target, "remember");
    EXPECT_EQ(Rml::Get(change->parameters, "value", std::string("x")), "");
}

// The sample sheets' select: the value box takes the select's width less the arrow, the arrow
// sits at its right edge. Open, the list lies over what follows (the row does not grow, in a panel
// anchored to the bottom it opens upwards), takes the clicks on its options and closes on a press
// outside it.
TEST_F(ControlsTest, SelectListOpensOverTheContentAndTakesItsClicks) {
    const std::string sheet =
        "<rml><head><style>body { width: 100%; height: 100%; font-family: DejaVu Sans; font-size: 14px; }"
        " select { width: 175px; } select selectvalue { height: 25px; padding: 6px 10px; }"
        " select selectarrow { width: 30px; height: 37px; } select option { height: 20px; }"
        " .below { display: block; height: 50px; }</style></head><body>";
    const std::string select =
        "<select id='sel'><option value='a'>Alpha</option><option value='b'>Beta</option><option value='c'>Gamma</option></select>";
    Rml::ElementDocument* doc = LoadText(sheet + "<div id='row'>" + select + "</div><div id='below' class='below'/></body></rml>");
    ASSERT_NE(doc, nullptr);
    auto* sel = dynamic_cast<Rml::ElementFormControlSelect*>(doc->GetElementById("sel"));
    ASSERT_NE(sel, nullptr);
    context->Update();
    Rml::Element* value = sel->GetChild(0);
    Rml::Element* arrow = sel->GetChild(1);
    const float left = sel->GetAbsoluteOffset(Rml::BoxArea::Content).x;
    EXPECT_FLOAT_EQ(value->GetAbsoluteOffset(Rml::BoxArea::Border).x, left);
    EXPECT_FLOAT_EQ(value->GetBoxSize(Rml::BoxArea::Border).x, 175 - 30);
    EXPECT_FLOAT_EQ(arrow->GetAbsoluteOffset(Rml::BoxArea::Border).x + 30, left + 175);

    Rml::Element* below = doc->GetElementById("below");
    const float below_y = below->GetAbsoluteOffset().y;
    ClickOn(sel);
    ASSERT_TRUE(sel->IsPseudoClassSet("open"));
    context->Update();
    EXPECT_FLOAT_EQ(below->GetAbsoluteOffset().y, below_y) << "the open list grew the select's row";
    Rml::Element* beta = sel->GetOption(1);
    const Rml::Vector2f at = Centre(beta);
    EXPECT_GT(at.y, below_y) << "the list lies over the block below";
    EXPECT_EQ(context->GetElementAtPoint(at), beta);
    recorder.events.clear();
    ClickAt(at);
    EXPECT_EQ(sel->GetValue(), "b");
    EXPECT_FALSE(sel->IsPseudoClassSet("open"));
    ASSERT_NE(recorder.Find("change"), nullptr);
    EXPECT_EQ(Rml::Get(recorder.Find("change")->parameters, "value", std::string()), "b");

    // A press outside the open list closes it and leaves the value.
    ClickOn(sel);
    ASSERT_TRUE(sel->IsPseudoClassSet("open"));
    ClickAt({600, 400});
    EXPECT_FALSE(sel->IsPseudoClassSet("open"));
    EXPECT_EQ(sel->GetValue(), "b");

    // In a panel anchored to the bottom of the viewport the list opens upwards, over the content
    // above, and the panel stays where it is.
    Rml::ElementDocument* panel_doc = LoadText(sheet + "<div id='above' class='below'/><div id='panel' "
                                               "style='position: absolute; bottom: 0; left: 0; width: 300px;'>" +
                                               select + "</div></body></rml>");
    ASSERT_NE(panel_doc, nullptr);
    doc->Hide();
    auto* low = dynamic_cast<Rml::ElementFormControlSelect*>(panel_doc->GetElementById("sel"));
    Rml::Element* panel = panel_doc->GetElementById("panel");
    context->Update();
    const float panel_y = panel->GetAbsoluteOffset().y;
    ClickOn(low);
    ASSERT_TRUE(low->IsPseudoClassSet("open"));
    context->Update();
    EXPECT_FLOAT_EQ(panel->GetAbsoluteOffset().y, panel_y);
    Rml::Element* list = low->GetChild(2);
    EXPECT_LE(list->GetAbsoluteOffset().y + list->GetBoxSize(Rml::BoxArea::Border).y, low->GetAbsoluteOffset().y + 0.01f);
    EXPECT_GE(list->GetAbsoluteOffset().y, 0.f);
    ClickOn(low->GetOption(2));
    EXPECT_EQ(low->GetValue(), "c");
}

// A check box's `checked` attribute is its state: a click, Space or the application setting the
// attribute sets the :checked pseudo-class with it.
TEST_F(ControlsTest, CheckedFollowsTheBoxState) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>input { display: block; width: 20px; height: 20px; }</style></head><body>"
        "<input id='box' type='checkbox' value='yes'/><input id='on' type='checkbox' checked=''/></body></rml>");
    ASSERT_NE(doc, nullptr);
    Rml::Element* box = doc->GetElementById("box");
    EXPECT_TRUE(doc->GetElementById("on")->IsPseudoClassSet("checked"));
    std::string states;
    for (int i = 0; i < 2; ++i) {
        ClickOn(box);
        states += box->HasAttribute("checked") ? "A" : "-";
        states += box->IsPseudoClassSet("checked") ? "P" : "-";
        const Recorded* change = nullptr;
        for (const auto& e : recorder.events)
            if (e.type == "change") change = &e;
        states += change ? "[" + Rml::Get(change->parameters, "value", std::string("?")) + "]" : "[none]";
    }
    EXPECT_EQ(states, "AP[yes]--[]");
    box->SetAttribute("checked", "");
    EXPECT_TRUE(box->IsPseudoClassSet("checked"));
    box->RemoveAttribute("checked");
    EXPECT_FALSE(box->IsPseudoClassSet("checked"));
}

TEST_F(ControlsTest, RangeMovesByStepWithinBounds) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><body><input id='r' type='range' min='0' max='10' step='2' value='4' style='display:block;width:100px;height:10px'/></body></rml>");
    auto* r = dynamic_cast<Rml::ElementFormControlInput*>(doc->GetElementById("r"));
    ASSERT_TRUE(r->Focus());
    Key(In::KI_RIGHT);
    EXPECT_EQ(r->GetValue(), "6");
    for (int i = 0; i < 5; ++i) Key(In::KI_RIGHT);
    EXPECT_EQ(r->GetValue(), "10");
    r->SetValue("-5");
    EXPECT_EQ(r->GetValue(), "0");
}

TEST_F(ControlsTest, WheelScrollsTheListAndFocusScrollsIntoView) {
    std::string rml = "<rml><head><style>body{width:100%;height:100%;font-family:DejaVu Sans;font-size:14px;}"
                      "#list{display:block;width:300px;height:180px;overflow:auto;} .row{display:block;height:18px;}</style></head>"
                      "<body><div id='list'>";
    for (int i = 0; i < 1000; ++i) rml += "<div class='row' tabindex='0' id='r" + std::to_string(i) + "'>Row " + std::to_string(i) + "</div>";
    rml += "</div></body></rml>";
    Rml::ElementDocument* doc = LoadText(rml);
    Rml::Element* list = doc->GetElementById("list");
    EXPECT_FLOAT_EQ(list->GetScrollHeight(), 18000.f);

    const Rml::Vector2f c = Centre(list);
    context->ProcessMouseMove(int(c.x), int(c.y), 0);
    EXPECT_FALSE(context->ProcessMouseWheel(2.f, 0));
    const float after_wheel = list->GetScrollTop();
    EXPECT_GT(after_wheel, 0.f);
    context->ProcessMouseWheel(-100.f, 0);
    EXPECT_FLOAT_EQ(list->GetScrollTop(), 0.f);
    context->Update();
    // The row under the pointer changes with the scroll position.
    EXPECT_EQ(context->GetElementAtPoint(c)->GetId(), "r5");

    // A row focused from code or by Tab is scrolled into view.
    Rml::Element* row = doc->GetElementById("r500");
    row->Focus();
    row->ScrollIntoView(false);
    context->Update();
    const float top = row->GetAbsoluteOffset().y, list_top = list->GetAbsoluteOffset().y;
    EXPECT_GE(top, list_top);
    EXPECT_LE(top + 18.f, list_top + 180.f + 0.5f);
    Key(In::KI_TAB);
    EXPECT_EQ(FocusId(), "r501");
    context->Update();
    EXPECT_LE(doc->GetElementById("r501")->GetAbsoluteOffset().y + 18.f, list_top + 180.f + 0.5f);

    // scrollTop from code is clamped; a list kept at its end stays there as rows arrive.
    list->SetScrollTop(1e9f);
    EXPECT_FLOAT_EQ(list->GetScrollTop(), 18000.f - 180.f);
    for (int i = 0; i < 3; ++i) {
        Rml::ElementPtr r = doc->CreateElement("div");
        r->SetClass("row", true);
        list->AppendChild(std::move(r));
    }
    context->Update();
    EXPECT_FLOAT_EQ(list->GetScrollTop(), 18054.f - 180.f);
    list->SetScrollTop(100);
    list->AppendChild(doc->CreateElement("div"))->SetClass("row", true);
    context->Update();
    EXPECT_FLOAT_EQ(list->GetScrollTop(), 100.f);
}

// A scroll bar styled by the sheet is drawn only when the content overflows (auto) and always
// with overflow: scroll; its bar follows the scroll position, dragging it scrolls, a press on
// the track pages, and neither press reaches the rows beneath.
TEST_F(ControlsTest, ScrollBarIsDrawnAndDragged) {
    auto make = [](int rows, const char* overflow) {
        std::string rml = std::string("<rml><head><style>body{width:100%;height:100%;}") +
                          "#list{display:block;width:200px;height:100px;overflow-y:" + overflow + ";}"
                          ".row{display:block;height:10px;}"
                          "scrollbarvertical{width:10px;background-color:#202020;}"
                          "scrollbarvertical sliderbar{background-color:#a0a0a0;min-height:5px;}"
                          "</style></head><body><div id='list'>";
        for (int i = 0; i < rows; ++i) rml += "<div class='row' id='r" + std::to_string(i) + "'/>";
        return rml + "</div></body></rml>";
    };
    const struct { int rows; const char* overflow; int bars; } cases[] = {
        {5, "auto", 0}, {5, "scroll", 2}, {40, "auto", 2}, {40, "hidden", 0}};
    for (const auto& c : cases) {
        Rml::ElementDocument* doc = LoadText(make(c.rows, c.overflow));
        ASSERT_NE(doc, nullptr);
        render.Clear();
        context->Render();
        EXPECT_EQ(render.Count("RenderGeometry"), c.bars) << c.rows << " " << c.overflow;
        context->UnloadDocument(doc);
        context->Update();
    }

    Rml::ElementDocument* doc = LoadText(make(40, "auto"));  // 400px of rows in 100px: bar 25px
    Rml::Element* list = doc->GetElementById("list");
    context->Render();
    const Rml::Vector2f origin = list->GetAbsoluteOffset();
    const float x = origin.x + 195;
    // Drag the bar from its middle down by 30px: a quarter of its 75px travel, 75px of 300.
    context->ProcessMouseMove(int(x), int(origin.y + 12), 0);
    recorder.events.clear();
    context->ProcessMouseButtonDown(0, 0);
    context->ProcessMouseMove(int(x), int(origin.y + 42), 0);
    EXPECT_NEAR(list->GetScrollTop(), 120, 0.5);
    context->ProcessMouseMove(int(x), int(origin.y + 500), 0);
    EXPECT_NEAR(list->GetScrollTop(), 300, 0.5);
    context->ProcessMouseButtonUp(0, 0);
    EXPECT_TRUE(recorder.events.empty());
    // The bar is now at the bottom; a press on the track above it pages up.
    ClickAt({x, origin.y + 10});
    EXPECT_NEAR(list->GetScrollTop(), 200, 0.5);
    EXPECT_EQ(recorder.Find("click"), nullptr);
    // Next to the bar the rows still take the clicks.
    ClickAt({origin.x + 50, origin.y + 5});
    ASSERT_NE(recorder.Find("click"), nullptr);
    EXPECT_EQ(recorder.Find("click")->target, "r20");
}

namespace {

// Admits what holds at most `allow` bytes of value and history; remembers what the field reported.
struct FieldBudget : Rml::TextFieldBudget {
    std::size_t allow = SIZE_MAX;
    std::size_t own = 0;
    int refusals = 0, released = 0;
    bool AdmitTextFieldChange(Rml::Element*, std::size_t value_bytes, std::size_t history_bytes) override {
        if (value_bytes + history_bytes <= allow) return true;
        ++refusals;
        return false;
    }
    void TextFieldChanged(Rml::Element*, std::size_t own_bytes, bool) override { own = own_bytes; }
    void TextFieldReleased(Rml::Element*) override { ++released; }
};

}  // namespace

// A field without maxlength holds 32 KiB (a longer paste is cut at a character's start, with one
// line), its undo history its own bound, and a budget is asked before each edit.
TEST_F(ControlsTest, PastesAreCutToTheValueBoundAndTheBudgetIsAsked) {
    FieldBudget budget;
    Rml::SetTextFieldBudget(&budget);
    Rml::ElementDocument* doc = Load("chat_input.rml");
    auto* input = dynamic_cast<Rml::ElementFormControlInput*>(doc->GetElementById("chat-input"));
    ASSERT_NE(input, nullptr);
    ClickOn(input);
    clip.clipboard = "a";
    while (clip.clipboard.size() < (1u << 20)) clip.clipboard += "\xC3\xA9";
    Key(In::KI_V, In::KM_CTRL);
    EXPECT_EQ(input->GetValue().size(), 32767u) << "cut before the character that would pass 32768 bytes";
    int cut_lines = 0;
    for (const auto& m : clip.messages) cut_lines += m.second.find("Text input cut at 32768 bytes: ") == 0;
    EXPECT_EQ(cut_lines, 1);
    // 30 more pastes over the whole value: the history keeps its bound.
    for (int i = 0; i < 30; ++i) {
        Key(In::KI_A, In::KM_CTRL);
        Key(In::KI_V, In::KM_CTRL);
    }
    EXPECT_EQ(input->GetValue().size(), 32767u);
    EXPECT_GT(budget.own, 32767u + 32767u);
    EXPECT_LE(budget.own, Rml::Detail::kMaxTextFieldBytes + Rml::Detail::kMaxUndoBytes);
    // A budget that refuses the edit with its history takes it without; one that refuses both
    // leaves the value as it was.
    budget.allow = 40000;
    Key(In::KI_A, In::KM_CTRL);
    Type("x");
    EXPECT_EQ(input->GetValue(), "x");
    EXPECT_EQ(budget.own, 1u) << "the history was given up";
    budget.allow = 0;
    Type("y");
    EXPECT_EQ(input->GetValue(), "x");
    EXPECT_GE(budget.refusals, 2);
    doc->Close();
    context->Update();
    EXPECT_EQ(budget.released, 1);
}

// A document shown modal takes the pointer and keeps the focus until it is shown plain or hidden.
TEST_F(ControlsTest, ShowingADocumentMovesTheFocusAsItsFlagSays) {
    Rml::ElementDocument* other = context->LoadDocumentFromMemory(
        "<rml><body id='other'><input id='elsewhere' type='text'/></body></rml>", "/mem/other.rml");
    ASSERT_NE(other, nullptr);
    other->Show(Rml::ModalFlag::None, Rml::FocusFlag::None, Rml::ScrollFlag::Auto);
    struct Case {
        Rml::FocusFlag flag;
        const char* focus_before;  // an element of the shown document, or "elsewhere"
        const char* focus_after;
    };
    const Case cases[] = {
        {Rml::FocusFlag::None, "elsewhere", "elsewhere"},
        {Rml::FocusFlag::None, "plain", "plain"},
        {Rml::FocusFlag::Document, "elsewhere", "shown"},
        {Rml::FocusFlag::Document, "plain", "shown"},
        {Rml::FocusFlag::Keep, "plain", "plain"},
        {Rml::FocusFlag::Keep, "elsewhere", "shown"},
        {Rml::FocusFlag::Auto, "elsewhere", "first"},
        {Rml::FocusFlag::Auto, "plain", "first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.flag) << " from " << c.focus_before);
        // The first autofocus field is disabled and cannot take the focus: the next one does.
        Rml::ElementDocument* doc = context->LoadDocumentFromMemory(
            "<rml><body id='shown'><input id='plain' type='text'/><input id='off' type='text' autofocus disabled/>"
            "<input id='first' type='text' autofocus/><input id='second' type='text' autofocus/></body></rml>",
            "/mem/shown.rml");
        ASSERT_NE(doc, nullptr);
        if (std::string(c.focus_before) == "plain") {
            doc->Show(Rml::ModalFlag::None, Rml::FocusFlag::None, Rml::ScrollFlag::Auto);
            ASSERT_TRUE(doc->GetElementById("plain")->Focus());
            doc->Hide();
        } else {
            ASSERT_TRUE(other->GetElementById("elsewhere")->Focus());
        }
        doc->Show(Rml::ModalFlag::None, c.flag, Rml::ScrollFlag::Auto);
        EXPECT_EQ(FocusId(), c.focus_after);
        doc->Close();
        context->Update();
    }
    other->Close();
}

TEST_F(ControlsTest, AModalDocumentTakesThePointerAndKeepsTheFocus) {
    Rml::ElementDocument* dialog = context->LoadDocumentFromMemory(
        "<rml><head><style>body{width:100px;height:40px;} input{display:block;width:80px;height:20px;}</style></head>"
        "<body><input id='dialog' type='text'/></body></rml>",
        "/mem/dialog.rml");
    Rml::ElementDocument* page = context->LoadDocumentFromMemory(
        "<rml><head><style>body{width:400px;height:300px;} input{display:block;width:200px;height:20px;}</style></head>"
        "<body><input id='page' type='text'/></body></rml>",
        "/mem/page.rml");
    ASSERT_NE(dialog, nullptr);
    ASSERT_NE(page, nullptr);
    page->Show();  // loaded last: in front of the dialog
    dialog->Show(Rml::ModalFlag::Modal, Rml::FocusFlag::None, Rml::ScrollFlag::Auto);
    EXPECT_TRUE(dialog->IsModal());
    Rml::Element* page_field = page->GetElementById("page");
    Rml::Element* dialog_field = dialog->GetElementById("dialog");
    const Rml::Vector2f on_both = Centre(dialog_field);

    // Modal: the page behind it neither takes the focus nor the click over both.
    EXPECT_FALSE(page_field->Focus());
    ClickAt(on_both);
    EXPECT_EQ(FocusId(), "dialog");
    ASSERT_NE(recorder.Find("mousedown"), nullptr);
    EXPECT_EQ(recorder.Find("mousedown")->target, "dialog");

    // Keep leaves it modal; a plain show ends it and the front document takes the click again.
    dialog->Show(Rml::ModalFlag::Keep, Rml::FocusFlag::None, Rml::ScrollFlag::Auto);
    EXPECT_TRUE(dialog->IsModal());
    dialog->Show(Rml::ModalFlag::None, Rml::FocusFlag::None, Rml::ScrollFlag::Auto);
    EXPECT_FALSE(dialog->IsModal());
    recorder.events.clear();
    ClickAt(on_both);
    EXPECT_EQ(FocusId(), "page");
    EXPECT_EQ(recorder.Find("mousedown")->target, "page");

    // Hidden, a modal document holds nothing back.
    dialog->Show(Rml::ModalFlag::Modal, Rml::FocusFlag::None, Rml::ScrollFlag::Auto);
    dialog->Hide();
    EXPECT_FALSE(dialog->IsModal());
    EXPECT_TRUE(page_field->Focus());
    dialog->Close();
    page->Close();
}
