// Style sheet parsing and the cascade, and bad input that must be logged and skipped.
#include <cmath>
#include <functional>

#include "tests/ui/ui_harness.hpp"
#include "ui/core/limits.hpp"

using namespace ui_test;

// Checks how the UI library turns style sheets and markup into computed values, boxes and draw
// calls, and how it copes with broken, oversized or extreme input. A test builds a document as a
// string, loads it through the fixture's context or its in-memory file map, then compares
// properties, box sizes, recorded render operations or logged messages with fixed values. The
// context, renderer, log and files are shared within a test, and log messages pile up there, so a
// check on one load has to clear or count them first. The rows of the case table all run through
// one parameterised test.
struct CascadeCase {
    // Becomes the test's name through the generator passed to the suite, so googletest needs it to
    // be unique; keep it to letters, digits and underscores.
    const char* name;
    const char* style;
    const char* body;
    // The id of the element that is looked up in body; a row whose body lacks it stops at the null
    // check.
    const char* element;
    const char* property;
    // Compared as text with what GetProperty returns, so it has to be written in that form:
    // colours as rgba() with all four channels from 0 to 255, lengths with their unit.
    const char* expected;
};

// WithParamInterface adds only the parameter. UiTest already derives from googletest's Test, and
// TestWithParam would bring in a second copy of that base.
class Cascade : public UiTest, public ::testing::WithParamInterface<CascadeCase> {};

// The style text goes straight into a style element and the body text straight into the body, so
// both must be valid inside markup. The fatal checks end the test before a null document or
// element is used.
TEST_P(Cascade, ComputedValue) {
    const CascadeCase& c = GetParam();
    Rml::ElementDocument* doc = LoadText(std::string("<rml><head><style>") + c.style + "</style></head><body>" + c.body + "</body></rml>");
    ASSERT_NE(doc, nullptr);
    Rml::Element* e = doc->GetElementById(c.element);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetProperty(c.property), c.expected);
}

// A row usually carries a rival rule or a fallback, so that a wrong match changes the answer. In
// child_combinator the p is a grandchild of the div, so red must miss and blue must show; in
// nth_child_miss nothing matches and the text stays at its default white. Derived values: #f80
// doubles its digits to ff 88 00, which is 255,136,0; an alpha of 0.5 is 127.5 of 255 and rounds
// to 128; 1.5em of 20px is 30px.
INSTANTIATE_TEST_SUITE_P(
    Cases, Cascade,
    ::testing::Values(
        CascadeCase{"id_beats_class", "#x { color: red; } .c { color: blue; }", "<p id='x' class='c'/>", "x", "color", "rgba(255,0,0,255)"},
        CascadeCase{"later_equal_wins", ".a { color: red; } .b { color: blue; }", "<p id='x' class='a b'/>", "x", "color", "rgba(0,0,255,255)"},
        CascadeCase{"important_beats_id", ".c { color: red !important; } #x { color: blue; }", "<p id='x' class='c'/>", "x", "color", "rgba(255,0,0,255)"},
        CascadeCase{"style_attribute_beats_sheet", "#x { color: red; }", "<p id='x' style='color: lime'/>", "x", "color", "rgba(0,255,0,255)"},
        CascadeCase{"important_beats_style_attribute", "#x { color: red !important; }", "<p id='x' style='color: lime'/>", "x", "color", "rgba(255,0,0,255)"},
        CascadeCase{"inherited_colour", "div { color: #123456; }", "<div><span id='x'/></div>", "x", "color", "rgba(18,52,86,255)"},
        CascadeCase{"not_inherited_background", "div { background-color: red; }", "<div><span id='x'/></div>", "x", "background-color", "rgba(0,0,0,0)"},
        CascadeCase{"explicit_inherit", "div { width: 30px; } span { display: block; width: inherit; }", "<div><span id='x'/></div>", "x", "width", "30px"},
        CascadeCase{"child_combinator", "div > p { color: red; } p { color: blue; }", "<div><section><p id='x'/></section></div>", "x", "color", "rgba(0,0,255,255)"},
        CascadeCase{"descendant_combinator", "div p { color: red; }", "<div><section><p id='x'/></section></div>", "x", "color", "rgba(255,0,0,255)"},
        CascadeCase{"adjacent_sibling", "h1 + p { color: red; }", "<h1/><p id='x'/>", "x", "color", "rgba(255,0,0,255)"},
        CascadeCase{"general_sibling", "h1 ~ p { color: red; }", "<h1/><div/><p id='x'/>", "x", "color", "rgba(255,0,0,255)"},
        CascadeCase{"first_child", "p:first-child { color: red; }", "<div><p id='x'/><p/></div>", "x", "color", "rgba(255,0,0,255)"},
        CascadeCase{"last_child", "p:last-child { color: red; }", "<div><p/><p id='x'/></div>", "x", "color", "rgba(255,0,0,255)"},
        CascadeCase{"nth_child_odd", "p:nth-child(2n+1) { color: red; }", "<div><p/><p/><p id='x'/></div>", "x", "color", "rgba(255,0,0,255)"},
        CascadeCase{"nth_child_miss", "p:nth-child(2) { color: red; }", "<div><p/><p/><p id='x'/></div>", "x", "color", "rgba(255,255,255,255)"},
        CascadeCase{"attribute_prefix", "[data-k^=ab] { color: red; }", "<p id='x' data-k='abc'/>", "x", "color", "rgba(255,0,0,255)"},
        CascadeCase{"attribute_word", "[data-k~=two] { color: red; }", "<p id='x' data-k='one two'/>", "x", "color", "rgba(255,0,0,255)"},
        CascadeCase{"disabled_attribute", "input:disabled { color: red; }", "<input id='x' disabled=''/>", "x", "color", "rgba(255,0,0,255)"},
        CascadeCase{"universal", "* { color: red; }", "<p id='x'/>", "x", "color", "rgba(255,0,0,255)"},
        CascadeCase{"rgba_function", "p { color: rgba(10, 20, 30, 0.5); }", "<p id='x'/>", "x", "color", "rgba(10,20,30,128)"},
        CascadeCase{"hex_short", "p { color: #f80; }", "<p id='x'/>", "x", "color", "rgba(255,136,0,255)"},
        CascadeCase{"em_font_size", "div { font-size: 20px; } p { font-size: 1.5em; }", "<div><p id='x'/></div>", "x", "font-size", "30px"},
        CascadeCase{"initial_keyword", "div { display: initial; }", "<div id='x'/>", "x", "display", "inline"},
        CascadeCase{"bold_weight", "p { font-weight: bold; }", "<p id='x'/>", "x", "font-weight", "700"}),
    [](const ::testing::TestParamInfo<CascadeCase>& info) { return std::string(info.param.name); });

// The one good declaration stands between bad ones, so the width of 10 shows that an error drops
// its own declaration and not the rest of the rule.
TEST_F(UiTest, UnknownPropertyAndBadValueAreLoggedAndSkipped) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>#a { colr: red; width: 10px; height: banana; opacity: 2x; }</style></head>"
        "<body><div id='a'/></body></rml>");
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(system.Logged("Unknown property 'colr'"));
    EXPECT_TRUE(system.Logged("Invalid value 'banana' for property 'height'"));
    EXPECT_TRUE(system.Logged("for property 'opacity'"));
    EXPECT_FLOAT_EQ(doc->GetElementById("a")->GetBoxSize().x, 10);
}

TEST_F(UiTest, UnreadableStyleSheetIsLoggedAndSkipped) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><link type='text/rcss' href='missing.rcss'/><style>#a { width: 7px; }</style></head>"
        "<body><div id='a'/></body></rml>",
        "/mem/dir/doc.rml");
    ASSERT_NE(doc, nullptr);
    // The relative href is resolved against the directory of the document's path, so the message
    // names /mem/dir/missing.rcss.
    EXPECT_TRUE(system.Logged("Failed to load style sheet '/mem/dir/missing.rcss'"));
    // The inline style after the failed link still applies.
    EXPECT_FLOAT_EQ(doc->GetElementById("a")->GetBoxSize().x, 7);
}

// Goes from worst to mildest: no file, no root element, damaged markup, damaged style sheet. The
// first two give no document; the others must still give a usable one.
TEST_F(UiTest, MissingAndMalformedDocuments) {
    EXPECT_EQ(context->LoadDocument("/nowhere/doc.rml"), nullptr);
    EXPECT_TRUE(system.Logged("Failed to load document '/nowhere/doc.rml'"));
    EXPECT_EQ(LoadText("just text", "/mem/t.rml"), nullptr);
    EXPECT_TRUE(system.Logged("has no <rml> element"));

    // Without this the check for a non-empty log below would pass on the messages of the two
    // failed loads above.
    system.messages.clear();
    Rml::ElementDocument* doc = LoadText(
        "<rml><body><div id='a'><span>text</div><p id='b' class=>x</b></p><div id='c' <<>y</div>"
        "<div id='d'>&bogus; &#x41; &#99999999; 1 < 2</div></body></rml>",
        "/mem/bad.rml");
    ASSERT_NE(doc, nullptr);
    EXPECT_FALSE(system.messages.empty());
    EXPECT_TRUE(system.Logged("/mem/bad.rml:1:"));
    ASSERT_NE(doc->GetElementById("a"), nullptr);
    // The element d comes after all the damaged tags, so finding it shows that the parser picked
    // up again.
    ASSERT_NE(doc->GetElementById("d"), nullptr);
    // Only &#x41; is a valid reference and becomes A. The unknown name and the number, which is
    // above the last Unicode code point 0x10FFFF, stay as written, and a < followed by a space is
    // plain text.
    EXPECT_EQ(doc->GetElementById("d")->GetChild(0)->GetText(), "&bogus; A &#99999999; 1 < 2");
    context->Render();

    // Broken style sheet syntax: the good rules still apply.
    doc = LoadText(
        "<rml><head><style>#a { width: 5px; } ### { } @supports (display: grid) { #a { width: 9px; } } #a { height: 3px; "
        "</style></head><body><div id='a'/></body></rml>",
        "/mem/css.rml");
    ASSERT_NE(doc, nullptr);
    // A width of 9 would mean that the block of the unsupported at-rule had been applied instead
    // of skipped with its rule.
    EXPECT_FLOAT_EQ(doc->GetElementById("a")->GetBoxSize().x, 5);
    EXPECT_TRUE(system.Logged("Invalid selector '###'"));
    // An unsupported at-rule is a warning, not a syntax error.
    bool at_rule_warned = false;
    // The flag stays false when the message is absent as well as when it was logged at another
    // level, so the check below covers both.
    for (const auto& [type, text] : system.messages)
        if (text.find("at-rule '@supports (display: grid)' is not supported") != std::string::npos) at_rule_warned = type == Rml::Log::LT_WARNING;
    EXPECT_TRUE(at_rule_warned);

    // Declaration errors name the sheet and the line.
    files.files["/mem/s.rcss"] = "#a {\n  width: 5px;\n  colr: red;\n  height: banana;\n}\n";
    doc = LoadText("<rml><head><link type='text/rcss' href='s.rcss'/></head><body><div id='a'/></body></rml>", "/mem/lines.rml");
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(system.Logged("/mem/s.rcss:3: Unknown property 'colr'"));
    EXPECT_TRUE(system.Logged("/mem/s.rcss:4: Invalid value 'banana' for property 'height'"));
}

TEST_F(UiTest, DeepNestingIsBounded) {
    std::string rml = "<rml><body>";
    for (int i = 0; i < 5000; ++i) rml += "<div>";
    rml += "deep";
    for (int i = 0; i < 5000; ++i) rml += "</div>";
    rml += "</body></rml>";
    Rml::ElementDocument* doc = LoadText(rml);
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(system.Logged("deeper than 128 levels"));
    int depth = 0;
    // Following first children alone finds the full depth here, because the markup is a single
    // chain of nested divs around one text.
    for (Rml::Element* e = doc; e->GetNumChildren() > 0; e = e->GetChild(0)) ++depth;
    EXPECT_LE(depth, 130);
    context->Render();

    // Building too deep a tree through the API is refused as well.
    Rml::Element* deepest = doc;
    while (deepest->GetNumChildren() > 0 && !deepest->GetChild(0)->IsTextNode()) deepest = deepest->GetChild(0);
    // The first appends may still fit under the limit. A refused one returns null, which ends the
    // loop before deepest can become null; ten tries must be enough to reach the limit from the
    // bottom of the parsed tree.
    for (int i = 0; i < 10; ++i) {
        Rml::Element* next = deepest->AppendChild(doc->CreateElement("div"));
        if (!next) break;
        deepest = next;
    }
    EXPECT_TRUE(system.Logged("would nest deeper"));
}

TEST_F(UiTest, HugeDocumentsAreBounded) {
    std::string big = "<rml><body>";
    // 17 MiB of spaces inside a well-formed body, so the length is all there is to refuse.
    big.append(17u << 20, ' ');
    big += "</body></rml>";
    EXPECT_EQ(LoadText(big, "/mem/huge.rml"), nullptr);
    EXPECT_TRUE(system.Logged("is larger than"));

    std::string many = "<rml><body>";
    // Each paragraph is two nodes, the p and its text, so 20000 of them make 40000 and stay below
    // the 50000 limit checked next.
    for (int i = 0; i < 20000; ++i) many += "<p>x</p>";
    many += "</body></rml>";
    Rml::ElementDocument* doc = LoadText(many, "/mem/many.rml");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->GetNumChildren(), 20000);

    std::string too_many = "<rml><body>";
    for (int i = 0; i < 30000; ++i) too_many += "<p>x</p>";
    too_many += "</body></rml>";
    doc = LoadText(too_many, "/mem/too_many.rml");
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(system.Logged("Document has more than 50000 elements"));
    // 30000 paragraphs would be 60000 nodes. The limit of 50000 is used up after 25000 pairs; the
    // rest is dropped and the document is kept.
    EXPECT_EQ(doc->GetNumChildren(), 25000);

    // The markup reader stops too, so a document of tiny elements or attributes is never held whole.
    std::string tiny = "<rml><body><p";
    // 250000 attributes on one element pass the reader's limit of 200000, and the 250000 empty
    // elements that follow pass its separate limit of 100000 nodes.
    for (int i = 0; i < 250000; ++i) tiny += " b";
    tiny += "/>";
    for (int i = 0; i < 250000; ++i) tiny += "<p/>";
    tiny += "</body></rml>";
    doc = context->LoadDocumentFromMemory(tiny, "/mem/tiny.rml");  // not laid out: the reading is what counts
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(system.Logged("More than 200000 attributes; the rest are skipped"));
    EXPECT_TRUE(system.Logged("More than 100000 elements and text nodes; the rest of the markup is skipped"));
    // Empty paragraphs have no text node, so the 50000 element limit yields 50000 children here,
    // against 25000 above.
    EXPECT_EQ(doc->GetNumChildren(), 50000);
}

// Each round damages a copy of a seed, loads it and, if a document comes back, takes it through
// layout, drawing, a change of its content and closing.
TEST_F(UiTest, FuzzedMarkupNeverCrashes) {
    std::vector<std::string> seeds = {
        "<rml><head><style>#a{width:10px;decorator:linear-gradient(to right,#f00,#0f0);box-shadow:1px 1px 2px #000}"
        "</style></head><body><div id='a' class='x y'>t<span>u</span><br/>v</div></body></rml>"};
    for (const char* f : {"chat.rml", "settings.rml", "hud.rml", "rounded.rml", "scroll_list.rml"}) {
        std::ifstream in(FixturePath(f));
        std::ostringstream text;
        text << in.rdbuf();
        seeds.push_back(text.str());
    }
    // The environment variable sets another number of rounds, for instance for a longer run;
    // without it there are 300.
    const int rounds = std::getenv("VEK_UI_FUZZ_ROUNDS") ? std::atoi(std::getenv("VEK_UI_FUZZ_ROUNDS")) : 300;
    // A fixed start value makes the same build produce the same mutations on every run, so a
    // failing round can be reproduced.
    uint32_t state = 12345;
    auto rnd = [&state]() {
        state = state * 1103515245u + 12345u;
        // The low bits of such a generator repeat after a few steps, and the small moduli below
        // would depend on them, so they are shifted out.
        return state >> 8;
    };
    for (int round = 0; round < rounds; ++round) {
        std::string s = seeds[rnd() % seeds.size()];
        const int mutations = 1 + int(rnd() % 12);
        for (int k = 0; k < mutations; ++k) {
            const size_t pos = rnd() % s.size();
            switch (rnd() % 4) {
                // The position is always inside the string, and erase stops at the end when the
                // count reaches past it.
                case 0: s.erase(pos, 1 + rnd() % 8); break;
                case 1: {
                    static const char kChars[] = "<>/=\"'&;{}:#(),.%- 0123456789";
                    // The minus one leaves out the array's terminating zero.
                    s.insert(pos, 1, kChars[rnd() % (sizeof kChars - 1)]);
                    break;
                }
                // substr makes a copy before insert runs, so the string can be inserted into
                // itself.
                case 2: s.insert(pos, s.substr(rnd() % s.size(), rnd() % 40)); break;
                // Any byte value can come up, including zero and bytes that break a UTF-8
                // sequence.
                default: s[pos] = char(rnd() & 0xFF); break;
            }
            // An erase can empty the string, and the next mutation takes a remainder by its size.
            if (s.empty()) s = "x";
        }
        files.files["/mem/f.rml"] = s;
        // A null document is a valid result here, since damage to the root element may make the
        // load fail.
        if (Rml::ElementDocument* d = context->LoadDocument("/mem/f.rml")) {
            d->Show();
            context->Update();
            context->Render();
            if (Rml::Element* first = d->GetFirstChild()) {
                first->SetClass("active", true);
                // Parses raw damaged text a second time, now as the content of a live element, and
                // the cut at 200 bytes may fall inside a tag.
                first->SetInnerRML(s.substr(0, 200));
            }
            context->Update();
            context->Render();
            d->Close();
            context->Update();
        }
    }
    // There are no checks in the loop: the test passes by getting here without a crash or an
    // abort.
    SUCCEED();
}

TEST_F(UiTest, FontFacesComeFromTheFiles) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>body { font-family: DejaVu Sans; font-size: 20px; }"
        "#b { font-weight: bold; } #i { font-style: italic; } #x { font-family: Nonexistent, DejaVu Sans; }</style></head>"
        "<body><span id='n'>MMMM</span><br/><span id='b'>MMMM</span><br/><span id='i'>MMMM</span><br/><span id='x'>MMMM</span></body></rml>");
    ASSERT_NE(doc, nullptr);
    const float normal = doc->GetElementById("n")->GetBoxSize().x;
    const float bold = doc->GetElementById("b")->GetBoxSize().x;
    EXPECT_GT(normal, 40);
    EXPECT_GT(bold, normal);  // the bold face has wider glyphs
    // The first family in the list does not exist, so the second is used and the width equals that
    // of the plain span.
    EXPECT_FLOAT_EQ(doc->GetElementById("x")->GetBoxSize().x, normal);
    EXPECT_FALSE(Rml::LoadFontFace("/nowhere/font.ttf"));
    EXPECT_TRUE(system.Logged("Failed to load font face from '/nowhere/font.ttf'"));
    // Unlike the missing path above, this file opens and reads, so the load has to fail on its
    // contents.
    files.files["/mem/bad.ttf"] = "not a font";
    EXPECT_FALSE(Rml::LoadFontFace("/mem/bad.ttf"));
}

// The pair AV is compared with the sum of the two letters laid out alone. The last span holds a
// two-byte and a three-byte UTF-8 sequence, which must count as two characters.
TEST_F(UiTest, KerningAndUtf8Text) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>body { font-family: DejaVu Sans; font-size: 40px; }</style></head>"
        "<body><span id='av'>AV</span><br/><span id='a'>A</span><br/><span id='v'>V</span><br/>"
        "<span id='u'>\xC3\xA9\xE2\x82\xAC</span></body></rml>");
    ASSERT_NE(doc, nullptr);
    const float av = doc->GetElementById("av")->GetBoxSize().x;
    const float a = doc->GetElementById("a")->GetBoxSize().x;
    const float v = doc->GetElementById("v")->GetBoxSize().x;
    EXPECT_LT(av, a + v);  // the pair is kerned closer
    EXPECT_GT(doc->GetElementById("u")->GetBoxSize().x, 20);  // two glyphs of a 40px font
}

TEST_F(UiTest, HostileSelectorsAndSheetsAreBounded) {
    // A long chain of descendant combinators over a deep tree would backtrack without end.
    std::string sel;
    for (int i = 0; i < 31; ++i) sel += "div ";
    sel += "span";
    std::string body;
    // 120 levels stay under the nesting limit of 128, so the leaf survives parsing and can be
    // looked up at the end.
    for (int i = 0; i < 120; ++i) body += "<div>";
    body += "<p id='leaf'/>";
    for (int i = 0; i < 120; ++i) body += "</div>";
    std::string sheet = sel + " { color: red; }";
    // With the long selector this makes 9001 rules, enough to pass the limit of 8000 named in the
    // message.
    for (int i = 0; i < 9000; ++i) sheet += " .c" + std::to_string(i) + " { width: 1px; }";
    Rml::ElementDocument* doc =
        LoadText("<rml><head><style>" + sheet + "</style></head><body>" + body + "</body></rml>");
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(system.Logged("More than 8000 rules"));
    EXPECT_NE(doc->GetElementById("leaf"), nullptr);
}

TEST(UiJoinPath, DefaultJoining) {
    Rml::SystemInterface s;
    struct Case { const char* doc; const char* path; const char* joined; };
    // The path is joined to the document's directory as text: dot segments are resolved,
    // backslashes become slashes and an absolute path replaces the directory. Surplus .. steps
    // stop at the root, so four of them from /res still give a path that starts with one slash.
    const Case cases[] = {
        {"/res/a/ui/doc.rml", "style.rcss", "/res/a/ui/style.rcss"},
        {"/res/a/ui/doc.rml", "../img/x.png", "/res/a/img/x.png"},
        {"/res/a/ui/doc.rml", "./x/./y.png", "/res/a/ui/x/y.png"},
        {"/res/a/ui/doc.rml", "/abs/z.png", "/abs/z.png"},
        {"C:/cache/res/ui/doc.rml", "..\\img\\x.png", "C:/cache/res/img/x.png"},
        {"/res/doc.rml", "../../../../etc/passwd", "/etc/passwd"},
        {"doc.rml", "a.rcss", "a.rcss"},
    };
    for (const Case& c : cases) {
        std::string out;
        s.JoinPath(out, c.doc, c.path);
        EXPECT_EQ(out, c.joined) << c.doc << " + " << c.path;
    }
}

TEST_F(UiTest, TexturesCanBeReleasedAndMadeAgain) {
    Rml::ElementDocument* doc = Load("chat.rml");
    ASSERT_NE(doc, nullptr);
    context->Render();
    const size_t textures = render.textures.size();
    ASSERT_GE(textures, 1u);
    Rml::ReleaseTextures();
    // Releasing textures also drops the compiled geometry, so the next render has to rebuild both
    // from the document, which stays loaded.
    EXPECT_TRUE(render.textures.empty());
    EXPECT_TRUE(render.geometry.empty());
    render.Clear();
    context->Render();
    // An equal count shows that no texture was lost or made twice.
    EXPECT_EQ(render.textures.size(), textures);
    EXPECT_GE(render.Count("RenderGeometry"), 1);
}

TEST_F(UiTest, FontFaceFromMemoryUnderItsOwnFamily) {
    // A face registered from memory under a family name of our choosing.
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A font that is not installed leaves the string empty; stopping here names that cause instead
    // of a failed font load.
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(Rml::LoadFontFace(Rml::Span<const Rml::byte>(reinterpret_cast<const Rml::byte*>(bytes.data()), bytes.size()), "Console"));
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>body { font-size: 20px; } #m { font-family: Console; } #s { font-family: DejaVu Sans; }</style></head>"
        "<body><span id='m'>iiii</span><br/><span id='s'>iiii</span></body></rml>");
    ASSERT_NE(doc, nullptr);
    // Monospaced i is wider than the proportional one.
    EXPECT_GT(doc->GetElementById("m")->GetBoxSize().x, doc->GetElementById("s")->GetBoxSize().x);
}

// Numbers at the edges of the int range: z-indices above it, :nth-child offsets at it, and a box
// wider than an int can hold under a layer's scissor.
TEST_F(UiTest, NumbersBeyondTheIntRange) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>"
        "div { height: 10px; }"
        "#top { position: absolute; z-index: 3000000000; width: 10px; background-color: #0000ff; }"
        "#low { position: absolute; z-index: 1; width: 10px; background-color: #ff0000; }"
        "#wide { width: 3000000000px; opacity: 0.5; background-color: #00ff00; }"
        "p { display: block; width: 5px; }"
        "p:nth-child(2n-2147483648) { width: 7px; }"
        "</style></head><body><div id='top'/><div id='low'/><div id='wide'/>"
        "<div><p id='p1'/><p id='p2'/></div></body></rml>");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->GetElementById("p1")->GetBoxSize().x, 5.f);
    // The second paragraph matches with n = 1073741825, since 2n is then 2147483650. That is also
    // the distance from the offset to position 2 and does not fit an int, so the matching needs
    // wider arithmetic. Position 1 is odd and never matches.
    EXPECT_EQ(doc->GetElementById("p2")->GetBoxSize().x, 7.f);

    render.Clear();
    context->Render();
    std::vector<int> blues;  // 0 = red, 1 = blue, in drawing order
    for (const RecordedOp& op : render.ops) {
        // The empty check guards the read of the first vertex below.
        if (op.name != "RenderGeometry" || render.geometry[op.handle].empty()) continue;
        const auto c = render.geometry[op.handle][0].colour;
        if (c.red == 255 && c.blue == 0 && c.green == 0) blues.push_back(0);
        if (c.blue == 255 && c.red == 0) blues.push_back(1);
    }
    // The blue box comes first in the document, so only its z-index can put it last. Wrapped to 32
    // bits, 3000000000 would be -1294967296 and blue would be drawn under red.
    EXPECT_EQ(blues, (std::vector<int>{0, 1}));  // the huge z-index paints on top
    // The opacity layer of #wide is drawn inside a scissor across the viewport, not an empty one.
    const int push = render.IndexOf("PushLayer");
    ASSERT_GE(push, 0);
    const RecordedOp* scissor = nullptr;
    // Walks back from the push to the scissor that was last set before it, which is the one in
    // force for the layer.
    for (int i = push; i >= 0 && !scissor; --i)
        if (render.ops[size_t(i)].name == "SetScissorRegion") scissor = &render.ops[size_t(i)];
    ASSERT_NE(scissor, nullptr);
    // The box starts at the top because the two absolute boxes take no room in the flow. Its width
    // of 3000000000 is cut to the viewport's 1280, and the height is the 10px of the div rule.
    EXPECT_EQ(scissor->region, Rml::Rectanglei({0, 0}, {1280, 10}));
}

// Huge lengths, nested huge percentages and huge image attributes: every box and every vertex
// stays finite.
TEST_F(UiTest, HugeValuesKeepLayoutFinite) {
    std::string rml =
        "<rml><head><style>"
        "div { display: block; }"
        "#abs { position: absolute; left: 1e38px; top: -1e38px; width: 3e38px; height: 1e38px;"
        "  border-radius: 1e38px; overflow: hidden; box-shadow: 1e38px 1e38px 0 1e38px red; }"
        "#wide { width: 3e38px; padding: 0 3e38px; margin: 3e38px; letter-spacing: 1e38px; line-height: 1e38; }"
        "#flex { display: flex; gap: 1e38px; } #flex div { flex: 1e38 1e38 1e38px; }"
        ".pct { width: 1e9%; padding-left: 1e9%; height: 1e9%; }"
        "</style></head><body>"
        "<div id='abs'>x<div id='wide'>yy zz<div id='flex'><div>a</div><div>b</div></div></div></div>"
        "<img src='a.png' width='1e38' height='nan'/>";
    // Each level multiplies by ten million, so from 1280px a plain float product would pass its
    // maximum of about 3.4e38 at the sixth level.
    for (int i = 0; i < 20; ++i) rml += "<div class='pct'>";
    rml += "deep";
    for (int i = 0; i < 20; ++i) rml += "</div>";
    rml += "</body></rml>";
    Rml::ElementDocument* doc = LoadText(rml);
    ASSERT_NE(doc, nullptr);
    // A std::function, because the lambda calls itself by name.
    std::function<void(Rml::Element*)> check = [&](Rml::Element* e) {
        const Rml::Vector2f p = e->GetAbsoluteOffset(), s = e->GetBoxSize();
        EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(s.x) && std::isfinite(s.y))
            << e->GetTagName() << "#" << e->GetId() << " " << p.x << "," << p.y << " " << s.x << "x" << s.y;
        for (int i = 0; i < e->GetNumChildren(); ++i) check(e->GetChild(i));
    };
    check(doc);
    doc->SetAttribute("n", Rml::Variant(std::string("1e30")));
    // Converting the int maximum to float rounds it up to 2147483648, which no int can hold; the
    // next float below is 128 less.
    EXPECT_EQ(doc->GetAttribute<int>("n", 0), 2147483520);  // the largest float below the int limit
    doc->SetAttribute("n", Rml::Variant(std::string("nan")));
    // A value that is not a number has no nearest int, so the caller's default comes back.
    EXPECT_EQ(doc->GetAttribute<int>("n", 7), 7);
    context->Render();
    for (const auto& [handle, vertices] : render.geometry)
        for (const Rml::Vertex& v : vertices)
            ASSERT_TRUE(std::isfinite(v.position.x) && std::isfinite(v.position.y)) << "geometry " << handle;
}

// Hundreds of distinct glyphs at a huge size: the glyph atlases stop at their bound.
TEST_F(UiTest, GlyphAtlasesAreBounded) {
    std::string text;
    // The 94 printable ASCII characters and the 64 Cyrillic ones below make 158 different
    // characters.
    for (char32_t cp = 0x21; cp < 0x7f; ++cp) text += char(cp);
    for (char32_t cp = 0x410; cp < 0x450; ++cp) {  // Cyrillic capitals and small letters
        // Two-byte UTF-8, which is enough for code points below 0x800: 0x410 becomes D0 90.
        text += char(0xC0 | (cp >> 6));
        text += char(0x80 | (cp & 0x3F));
    }
    Rml::ElementDocument* doc = LoadText("<rml><body style='font-size: 480px; white-space: pre-wrap;'>" + text + "</body></rml>");
    ASSERT_NE(doc, nullptr);
    context->Render();
    EXPECT_TRUE(system.Logged("Glyph atlases are full (" + std::to_string(Rml::Detail::kMaxAtlasPages) + " pages)"));
    EXPECT_LE(render.textures.size(), Rml::Detail::kMaxAtlasPages);
}

// An oversized document or style sheet is refused by its length, without being read.
TEST_F(UiTest, OversizedFilesAreNotRead) {
    // Forwards reads to the in-memory files and adds up the bytes handed out, so the test can tell
    // a file that was refused from one that was read and then dropped.
    struct Counting : TestFileInterface {
        size_t bytes_read = 0;
        size_t Read(void* buffer, size_t size, Rml::FileHandle f) override {
            const size_t n = TestFileInterface::Read(buffer, size, f);
            bytes_read += n;
            return n;
        }
    } counting;
    counting.files["/mem/big.rml"] = std::string(17u << 20, ' ');
    counting.files["/mem/big.rcss"] = std::string(5u << 20, ' ');
    const std::string doc_text = "<rml><head><link type='text/rcss' href='big.rcss'/></head><body/></rml>";
    counting.files["/mem/doc.rml"] = doc_text;
    Rml::SetFileInterface(&counting);
    EXPECT_EQ(context->LoadDocument("/mem/big.rml"), nullptr);
    EXPECT_TRUE(system.Logged("Document '/mem/big.rml' is larger than"));
    Rml::ElementDocument* doc = context->LoadDocument("/mem/doc.rml");
    // Not a fatal check: returning early here would skip the restore at the end and leave the
    // library pointing at the local file interface after it is gone.
    EXPECT_NE(doc, nullptr);
    EXPECT_TRUE(system.Logged("Style sheet /mem/big.rcss is larger than"));
    // The total is the small document alone, so neither the large document nor the large sheet was
    // read even in part.
    EXPECT_EQ(counting.bytes_read, doc_text.size());
    context->UnloadAllDocuments();
    context->Update();
    // Must happen before counting goes out of scope; the documents loaded through it are unloaded
    // first.
    Rml::SetFileInterface(&files);
}

// A document made of errors writes a bounded number of log lines.
TEST_F(UiTest, ErrorsOfOneDocumentAreLoggedBounded) {
    std::string rml = "<rml><head><style>";
    // Every name is different, so the bound cannot be met merely by folding identical messages
    // together.
    for (int i = 0; i < 2000; ++i) rml += "p { bogus-" + std::to_string(i) + ": 1; }";
    rml += "</style></head><body>";
    for (int i = 0; i < 2000; ++i) rml += "< </x>";
    rml += "</body></rml>";
    const size_t before = system.messages.size();
    ASSERT_NE(LoadText(rml), nullptr);
    // Some 4000 errors may add at most 201 lines, and the notice about suppressed messages is one
    // of them.
    EXPECT_LE(system.messages.size() - before, 201u);
    EXPECT_TRUE(system.Logged("further messages suppressed"));
    // The next load has its own budget.
    ASSERT_NE(LoadText("<rml><body><p style='bogus: 1'/></body></rml>", "/mem/other.rml"), nullptr);
    // The closing quote matters: the first document's messages name 'bogus-0' and so on, so only
    // the second load can have logged this text.
    EXPECT_TRUE(system.Logged("Unknown property 'bogus'"));
}
