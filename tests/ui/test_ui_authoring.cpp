// Documents as resource authors write them: templates, tab sets, data-binding markup without
// models, imported sheets and font faces, tiled and nine-patch decorators.
#include <cmath>

#include "tests/ui/ui_harness.hpp"
#include "ui/controls.hpp"
#include "ui/core/limits.hpp"

using namespace ui_test;

namespace {

int CountLogged(const LogSystemInterface& system, const std::string& fragment) {
    int n = 0;
    for (const auto& m : system.messages) n += m.second.find(fragment) != std::string::npos;
    return n;
}

size_t CountMatching(Rml::Element* root, const std::string& selector) {
    Rml::ElementList list;
    root->QuerySelectorAll(list, selector);
    return list.size();
}

}  // namespace

// A document names a template: the template's body wraps the document's content, placed in the
// template's content element; the template's sheets apply before the document's own, and the
// body's attributes win over the template's. <template src> inserts a template in place.
TEST_F(UiTest, TemplatesWrapTheDocumentContent) {
    files.files["/mem/ui/window.rml"] =
        "<template name='window' content='content'><head><link type='text/rcss' href='window.rcss'/>"
        "<style> #frame { padding: 7px; } .title { color: red; } </style></head>"
        "<body class='framed' id='tpl'><div id='frame'><div class='title'>Title</div><div id='content'/></div></body></template>";
    files.files["/mem/ui/window.rcss"] = "#frame { display: block; width: 200px; } .title { display: block; height: 12px; }";
    files.files["/mem/ui/badge.rml"] =
        "<template name='badge' content='slot'><head/><body><span class='badge'><span id='slot'/></span></body></template>";
    files.files["/mem/ui/loop.rml"] = "<template name='loop'><head/><body><div class='loop'><template src='loop'/></div></body></template>";
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><link type='text/template' href='window.rml'/><link type='text/template' href='badge.rml'/>"
        "<link type='text/template' href='loop.rml'/><link type='text/template' href='nothere.rml'/>"
        "<style>.title { color: blue; }</style></head>"
        "<body template='window' id='doc'><p id='mine'>Hello <template src='badge'><b id='inner'>3</b></template></p>"
        "<template src='unknown'><i id='kept'/></template><template src='loop'/></body></rml>",
        "/mem/ui/doc.rml");
    ASSERT_NE(doc, nullptr);
    Rml::Element* mine = doc->GetElementById("mine");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->GetParentNode()->GetId(), "content");
    EXPECT_EQ(doc->GetId(), "doc");
    EXPECT_TRUE(doc->IsClassSet("framed"));
    ExpectBoxes(doc, {{"frame", 0, 0, 214, -1}, {"mine", 7, 19, 200, -1}});
    EXPECT_EQ(doc->QuerySelector(".title")->GetProperty("color"), "rgba(0,0,255,255)");  // the document's sheet last
    Rml::Element* inner = doc->GetElementById("inner");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->GetParentNode()->GetId(), "slot");
    EXPECT_EQ(inner->GetParentNode()->GetParentNode()->GetParentNode(), mine);
    ASSERT_NE(doc->GetElementById("kept"), nullptr);
    EXPECT_TRUE(system.Logged("<template src=\"unknown\"> names no loaded template"));
    EXPECT_TRUE(system.Logged("nothere.rml"));
    // A template that includes itself is refused there.
    int loops = 0;
    for (Rml::Element* e = doc->QuerySelector(".loop"); e; e = e->GetFirstChild()) ++loops;
    EXPECT_EQ(loops, 1);
    EXPECT_TRUE(system.Logged("Template 'loop' includes itself (loop -> loop)"));
    // A body naming a template that is not loaded keeps its own content.
    Rml::ElementDocument* plain = LoadText("<rml><head/><body template='none'><div id='own'/></body></rml>", "/mem/ui/plain.rml");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->GetElementById("own")->GetParentNode(), plain);
    EXPECT_TRUE(system.Logged("Template 'none' of <body> is not loaded"));
    // A document links at most 32 templates.
    std::string many = "<rml><head>";
    for (int i = 0; i < 33; ++i) many += "<link type='text/template' href='badge.rml'/>";
    ASSERT_NE(LoadText(many + "</head><body/></rml>", "/mem/ui/many.rml"), nullptr);
    EXPECT_TRUE(system.Logged("links 33 templates; the ones after the first 32 are skipped"));
}

// Markup given to SetInnerRML (rows rebuilt from a template) expands <template src> with the
// templates the document linked, as at load; a name not loaded is logged and used as written,
// and a template first used there says that its head's sheets do not apply.
TEST_F(UiTest, InnerRmlExpandsTheDocumentsTemplates) {
    files.files["/mem/ui/row.rml"] =
        "<template name='row' content='cell'><head/><body><div class='row'><span class='name'>#</span><span id='cell'/></div></body></template>";
    files.files["/mem/ui/styled.rml"] =
        "<template name='styled'><head><style>.fancy { width: 7px; }</style></head><body><p class='fancy'/></body></template>";
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><link type='text/template' href='row.rml'/><link type='text/template' href='styled.rml'/></head>"
        "<body><div id='list'><template src='row'>first</template></div></body></rml>",
        "/mem/ui/list.rml");
    ASSERT_NE(doc, nullptr);
    Rml::Element* list = doc->GetElementById("list");
    ASSERT_EQ(CountMatching(list, ".row"), 1u);
    list->SetInnerRML("<template src='row'>alice</template><template src='row'>bob</template><template src='row'>carol</template>");
    context->Update();
    EXPECT_EQ(CountMatching(list, ".row .name"), 3u);
    EXPECT_EQ(list->GetChild(1)->GetInnerRML(), "<span class=\"name\">#</span><span id=\"cell\">bob</span>");
    EXPECT_FALSE(system.Logged("names no loaded template"));

    list->SetInnerRML("<template src='nothere'><i class='kept'/></template>");
    EXPECT_TRUE(system.Logged("list.rml (inner RML):1: <template src=\"nothere\"> names no loaded template"));
    EXPECT_EQ(CountMatching(list, ".kept"), 1u);

    list->SetInnerRML("<template src='styled'/>");
    EXPECT_EQ(CountMatching(list, ".fancy"), 1u);
    EXPECT_TRUE(system.Logged("Template 'styled' is first used by inner RML of '/mem/ui/list.rml'; its head's style sheets are not applied"));
}

// A template file whose head links files holding a template of the same name: each replaces the
// one before while the first file's links are still being read (that file's tree is gone by then).
TEST_F(UiTest, ATemplateReplacedByTheFilesItLinksIsReadSafely) {
    for (const char* f : {"a", "b", "c"})
        files.files[std::string("/mem/ui/") + f + ".rml"] =
            "<template name='window'><head><link type='text/template' href='a.rml'/><link type='text/template' href='b.rml'/>"
            "<link type='text/template' href='c.rml'/></head><body><div class='from-" + std::string(f) + "'/></body></template>";
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><link type='text/template' href='a.rml'/></head><body><template src='window'/></body></rml>",
        "/mem/ui/doc.rml");
    ASSERT_NE(doc, nullptr);
    EXPECT_NE(doc->QuerySelector(".from-c"), nullptr) << "the last file read holds the template";
}

// A template naming itself many times, used many times: its self references are refused
// without being copied, so the copies stay within the expansion budget (400 x 401 nodes did not).
TEST_F(UiTest, SelfReferencesOfATemplateCostNothing) {
    std::string refs;
    for (int i = 0; i < 400; ++i) refs += "<template src='self'/>";
    files.files["/mem/ui/self.rml"] = "<template name='self'><head/><body><i class='one'/>" + refs + "</body></template>";
    Rml::ElementDocument* doc =
        LoadText("<rml><head><link type='text/template' href='self.rml'/></head><body>" + refs + "</body></rml>", "/mem/ui/doc.rml");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->GetNumChildren(), 400);
    EXPECT_TRUE(system.Logged("Template 'self' includes itself (self -> self)"));
    EXPECT_FALSE(system.Logged("Templates expand to more than"));
}

// Each use of a template copies it: the copies into one document count against the document's
// node budget, so a list of a few hundred rows fits and a few bytes per use cannot stand for more
// than the document may hold. The uses past it are skipped with the limit line; the document loads
// with what fits.
TEST_F(UiTest, TemplateCopiesCountAgainstTheDocumentBudget) {
    // A use of `wide` copies 23 nodes (the body, the row, ten <b> with their text, an <i>), one of
    // `narrow` 5 (the body, the row, a <b> with its text, an <i>).
    std::string cells;
    for (int i = 0; i < 10; ++i) cells += "<b>" + std::to_string(i) + "</b>";
    files.files["/mem/ui/wide.rml"] = "<template name='wide'><head/><body><div class='row'>" + cells + "<i/></div></body></template>";
    files.files["/mem/ui/narrow.rml"] = "<template name='narrow'><head/><body><div class='row'><b>1</b><i/></div></body></template>";
    static_assert(Rml::Detail::kMaxTemplateNodes % 5 == 0);
    const struct Case {
        const char* name;
        int uses;
        int rows;  // rows expanded
    } cases[] = {
        {"wide", 100, 100},
        {"narrow", Rml::Detail::kMaxTemplateNodes / 5, Rml::Detail::kMaxTemplateNodes / 5},  // exactly the budget
        {"narrow", Rml::Detail::kMaxTemplateNodes / 5 + 1, Rml::Detail::kMaxTemplateNodes / 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.uses) + " " + c.name);
        system.messages.clear();
        std::string body;
        for (int i = 0; i < c.uses; ++i) body += "<template src='" + std::string(c.name) + "'/>";
        Rml::ElementDocument* doc = LoadText("<rml><head><link type='text/template' href='" + std::string(c.name) +
                                                 ".rml'/></head><body>" + body + "</body></rml>",
                                             "/mem/ui/rows.rml");
        ASSERT_NE(doc, nullptr);
        int rows = 0;
        for (int i = 0; i < doc->GetNumChildren(); ++i) rows += doc->GetChild(i)->IsClassSet("row");
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(system.Logged("Templates expand to more than " + std::to_string(Rml::Detail::kMaxTemplateNodes) + " nodes"),
                  c.rows < c.uses);
        doc->Close();
    }
}

// One use of a template copies whole up to the budget exactly (its body, the div and the <b>
// elements); one node more, or far more, is copied up to the budget and says so.
TEST_F(UiTest, ASingleTemplateUseCutAtTheBudgetIsLogged) {
    const int budget = Rml::Detail::kMaxTemplateNodes;
    for (const int nodes : {budget, budget + 1, budget + 100}) {
        SCOPED_TRACE(nodes);
        system.messages.clear();
        const int bs_count = nodes - 2;
        std::string bs;
        for (int i = 0; i < bs_count; ++i) bs += "<b/>";
        // A template of its own for each size: a loaded template is kept by its name.
        const std::string name = "big" + std::to_string(nodes);
        files.files["/mem/ui/" + name + ".rml"] = "<template name='" + name + "'><head/><body><div id='all'>" + bs + "</div></body></template>";
        Rml::ElementDocument* doc = LoadText("<rml><head><link type='text/template' href='" + name + ".rml'/></head><body><template src='" +
                                                 name + "'/></body></rml>",
                                             "/mem/ui/one.rml");
        ASSERT_NE(doc, nullptr);
        ASSERT_NE(doc->GetElementById("all"), nullptr);
        const bool whole = nodes <= budget;
        EXPECT_EQ(doc->GetElementById("all")->GetNumChildren(), whole ? bs_count : budget - 2);
        EXPECT_EQ(system.Logged("Templates expand to more than " + std::to_string(budget) + " nodes; <template src=\"" + name + "\"> cut short."),
                  !whole);
        doc->Close();
    }
}

// A tab set shows the panel of its active tab; a click on a tab switches and sends tabchange.
TEST_F(UiTest, TabSetShowsOnePanel) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>body { font-family: DejaVu Sans; font-size: 14px; }"
        "tab { width: 60px; height: 20px; } tab:selected { background-color: red; }"
        "panel { height: 50px; }</style></head><body>"
        "<tabset id='ts'><tab id='t0'>One</tab><panel id='p0'>first</panel><tab id='t1'>Two</tab><panel id='p1'>second</panel>"
        "<tab id='t2'>Three</tab><panel id='p2'>third</panel></tabset></body></rml>");
    ASSERT_NE(doc, nullptr);
    auto* ts = dynamic_cast<Rml::ElementTabSet*>(doc->GetElementById("ts"));
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ts->GetNumTabs(), 3);
    EXPECT_EQ(doc->GetElementById("t1")->GetParentNode()->GetTagName(), "tabs");
    EXPECT_EQ(doc->GetElementById("p1")->GetParentNode()->GetTagName(), "panels");
    struct Recorder : Rml::EventListener {
        std::vector<int> tabs;
        void ProcessEvent(Rml::Event& e) override { tabs.push_back(e.GetParameter<int>("tab_index", -1)); }
    } recorder;
    ts->AddEventListener("tabchange", &recorder);
    auto shown = [&] {
        std::string s;
        for (const char* id : {"p0", "p1", "p2"}) s += doc->GetElementById(id)->GetBoxSize().y > 0 ? '1' : '0';
        for (const char* id : {"t0", "t1", "t2"}) s += doc->GetElementById(id)->IsPseudoClassSet("selected") ? 'S' : '-';
        return s;
    };
    EXPECT_EQ(shown(), "100S--");
    const struct { const char* tab; const char* expect; } clicks[] = {{"t2", "001--S"}, {"t0", "100S--"}, {"t0", "100S--"}};
    for (const auto& c : clicks) {
        Rml::Element* tab = doc->GetElementById(c.tab);
        const Rml::Vector2f p = tab->GetAbsoluteOffset() + tab->GetBoxSize() * 0.5f;
        context->ProcessMouseMove(int(p.x), int(p.y), 0);
        context->ProcessMouseButtonDown(0, 0);
        context->ProcessMouseButtonUp(0, 0);
        context->Update();
        EXPECT_EQ(shown(), c.expect) << c.tab;
    }
    EXPECT_EQ(recorder.tabs, (std::vector<int>{2, 0}));  // no event when the tab is already active
    ts->SetActiveTab(1);
    context->Update();
    EXPECT_EQ(shown(), "010-S-");
    ts->SetPanel(3, "<div id='late'>fourth</div>");
    ts->SetTab(3, "Four");
    EXPECT_EQ(ts->GetNumTabs(), 4);
    EXPECT_EQ(doc->GetElementById("late")->GetParentNode()->GetTagName(), "panel");
    ts->RemoveEventListener("tabchange", &recorder);
}

// No data models exist: a document with data-model says so once, naming the element and line;
// elements shown only by a binding stay hidden (an if/else pair both); each other binding is
// logged once per document.
TEST_F(UiTest, DataBindingsWithoutModelsStayHiddenAndAreLogged) {
    const std::string rml =
        "<rml><head><style>div { display: block; height: 10px; } .shown { display: block; }</style></head><body>\n"
        "<div id='m' data-model='scores'>\n"
        "  <div id='a' class='shown' data-if='visible'>{{name}}</div>\n"
        "  <div id='b' data-visible='x'>b</div><div id='else' class='shown' data-else=''>otherwise</div>\n"
        "  <div id='c' data-for='p : players'>{{p.name}}</div>\n"
        "  <div id='d' data-event-click='go()' data-class-red='x'>d</div><div id='e' data-event-mouseover='y'>e</div>\n"
        "  <div id='f' data-model='other' data-label='plain data attribute'>f</div>\n"
        "</div></body></rml>";
    for (const char* url : {"/mem/one.rml", "/mem/two.rml"}) {
        Rml::ElementDocument* doc = LoadText(rml, url);
        ASSERT_NE(doc, nullptr);
        const struct { const char* id; bool visible; } cases[] = {{"a", false}, {"b", false}, {"else", false}, {"c", false}, {"d", true}, {"m", true}};
        for (const auto& c : cases) EXPECT_EQ(doc->GetElementById(c.id)->GetBoxSize().y > 0, c.visible) << c.id;
    }
    EXPECT_EQ(CountLogged(system, "<div data-model=\"scores\">: data models are not supported"), 2);
    EXPECT_TRUE(system.Logged("/mem/one.rml:2:"));
    EXPECT_FALSE(system.Logged("data-model=\"other\""));
    EXPECT_EQ(CountLogged(system, "data-event-"), 2);
    EXPECT_EQ(CountLogged(system, "data-if=\"visible\">: data bindings are not supported; the element stays hidden"), 2);
    EXPECT_FALSE(system.Logged("data-label"));
}

// @import takes the imported sheet's rules at its place, relative to the importing sheet, under
// an optional media query; cycles stop at the nesting bound.
TEST_F(UiTest, ImportedSheetsApplyInPlace) {
    files.files["/mem/css/base.rcss"] = "@import \"parts/size.rcss\";\n#a { height: 10px; }";
    files.files["/mem/css/parts/size.rcss"] = "#a { display: block; width: 30px; height: 5px; }";
    files.files["/mem/css/narrow.rcss"] = "#a { width: 11px; }";
    files.files["/mem/css/self.rcss"] = "@import url(self.rcss);\n#b { display: block; height: 3px; }";
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><link type='text/rcss' href='css/base.rcss'/><style>"
        "@import 'css/narrow.rcss' (max-width: 800px);\n@import url(\"css/self.rcss\");\n@import missing.rcss;\n"
        "@import 'css/absent.rcss';</style></head><body><div id='a'/><div id='b'/></body></rml>",
        "/mem/doc.rml");
    ASSERT_NE(doc, nullptr);
    ExpectBoxes(doc, {{"a", 0, 0, 30, 10}, {"b", 0, 10, -1, 3}});
    context->SetDimensions({640, 480});
    context->Update();
    ExpectBoxes(doc, {{"a", 0, 0, 11, 10}});
    EXPECT_TRUE(system.Logged("Imports nested deeper than 8 levels"));
    EXPECT_TRUE(system.Logged("Invalid '@import missing.rcss'"));
    EXPECT_TRUE(system.Logged("Imported style sheet '/mem/css/absent.rcss' could not be read"));
    EXPECT_FALSE(system.Logged("Unexpected ';'"));
    // One sheet reads at most 64 imports, nested ones included.
    std::string many;
    for (int i = 0; i < 65; ++i) many += "@import 'parts/size.rcss';\n";
    files.files["/mem/css/many.rcss"] = many;
    ASSERT_NE(LoadText("<rml><head><link type='text/rcss' href='css/many.rcss'/></head><body/></rml>", "/mem/many.rml"), nullptr);
    EXPECT_EQ(CountLogged(system, "More than 64 imports for one style sheet"), 1);
}

// @font-face loads a face under the family it names, once however many documents name it.
TEST_F(UiTest, FontFaceRulesLoadFaces) {
    const std::string mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    files.files["/mem/fonts.rcss"] = "@font-face { font-family: \"Code Face\"; src: url(" + mono + "); }\n"
                                     "@font-face { font-family: Broken; src: url(nofont.ttf); }\n"
                                     "@font-face { font-family: Empty; }\n"
                                     "body { font-size: 20px; } span { display: inline-block; }"
                                     "#code { font-family: Code Face; } #sans { font-family: DejaVu Sans; }";
    const std::string rml = "<rml><head><link type='text/rcss' href='fonts.rcss'/></head><body>"
                            "<span id='code'>iiii</span><span id='sans'>iiii</span></body></rml>";
    const int opens_before = files.opens;
    Rml::ElementDocument* doc = LoadText(rml, "/mem/a.rml");
    ASSERT_NE(doc, nullptr);
    // Monospaced glyphs are 0.6 em wide; the proportional i is far narrower.
    EXPECT_NEAR(doc->GetElementById("code")->GetBoxSize().x, 4 * 12.04f, 1.0);
    EXPECT_LT(doc->GetElementById("sans")->GetBoxSize().x, 30.f);
    EXPECT_TRUE(system.Logged("@font-face '/mem/nofont.ttf' could not be loaded"));
    EXPECT_TRUE(system.Logged("@font-face without a 'src' url"));
    const int opens_first = files.opens - opens_before;
    ASSERT_NE(LoadText(rml, "/mem/b.rml"), nullptr);
    EXPECT_LT(files.opens - opens_before - opens_first, opens_first);  // the face is not read again
    // Sheets load at most 32 faces.
    std::string faces;
    for (int i = 0; i < 32; ++i) faces += "@font-face { font-family: F" + std::to_string(i) + "; src: url(" + mono + "); }\n";
    files.files["/mem/faces.rcss"] = faces;
    ASSERT_NE(LoadText("<rml><head><link type='text/rcss' href='faces.rcss'/></head><body/></rml>", "/mem/c.rml"), nullptr);
    EXPECT_EQ(CountLogged(system, "Style sheets loaded 32 font faces already"), 1);  // "Code Face" was the first
}

// Tiled and nine-patch decorators cut the element's area into quads of their images; flipped
// images swap their texture coordinates. The test images are 32 x 16.
TEST_F(UiTest, TiledAndNinePatchDecoratorsCutTheArea) {
    files.files["/mem/deco.rcss"] =
        "@spritesheet s { src: atlas.png; outer: 0px 0px 32px 16px; inner: 4px 2px 20px 10px; }\n"
        "div { display: block; width: 100px; height: 20px; padding: 5px; }";
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><link type='text/rcss' href='deco.rcss'/></head><body><div id='d'/></body></rml>", "/mem/deco.rml");
    ASSERT_NE(doc, nullptr);
    Rml::Element* d = doc->GetElementById("d");
    struct Quad { float x0, y0, x1, y1, u0, u1; };
    auto quads = [&]() {
        render.Clear();
        context->Render();
        std::vector<Quad> out;
        for (const auto& op : render.ops) {
            if (op.name != "RenderGeometry" || op.detail != "textured") continue;
            const auto& v = render.geometry[op.handle];
            for (size_t k = 0; k + 3 < v.size(); k += 4)
                out.push_back({v[k].position.x, v[k].position.y, v[k + 2].position.x, v[k + 2].position.y, v[k].tex_coord.x, v[k + 1].tex_coord.x});
        }
        return out;
    };
    // Padding box 110 x 30: the ends keep their ratio at the height (32 x 16 -> 60 x 30) and
    // share the room when they do not fit; the middle takes what is left.
    const struct { const char* decorator; std::vector<Quad> expect; } cases[] = {
        {"tiled-horizontal(a.png, b.png, c.png)", {{0, 0, 55, 30, 0, 1}, {55, 0, 55, 30, 0, 1}, {55, 0, 110, 30, 0, 1}}},
        {"tiled-horizontal(a.png flip-horizontal, b.png, c.png) border-box", {{0, 0, 55, 30, 1, 0}, {55, 0, 55, 30, 0, 1}, {55, 0, 110, 30, 0, 1}}},
        {"tiled-vertical(a.png, b.png, c.png) content-box", {{5, 5, 105, 30, 0, 1}}},
        {"tiled-box(a.png, b.png, c.png, d.png, e.png, f.png, g.png, h.png, i.png)",
         {{0, 0, 32, 15, 0, 1}, {32, 0, 78, 15, 0, 1}, {78, 0, 110, 15, 0, 1},
          {0, 15, 32, 15, 0, 1}, {32, 15, 78, 15, 0, 1}, {78, 15, 110, 15, 0, 1},
          {0, 15, 32, 30, 0, 1}, {32, 15, 78, 30, 0, 1}, {78, 15, 110, 30, 0, 1}}},
        // Edges of the outer sprite around the inner one: left 4, right 8, top 2, bottom 4.
        {"ninepatch(outer, inner)",
         {{0, 0, 4, 2, 0, 0.125f}, {4, 0, 102, 2, 0.125f, 0.75f}, {102, 0, 110, 2, 0.75f, 1},
          {0, 2, 4, 26, 0, 0.125f}, {4, 2, 102, 26, 0.125f, 0.75f}, {102, 2, 110, 26, 0.75f, 1},
          {0, 26, 4, 30, 0, 0.125f}, {4, 26, 102, 30, 0.125f, 0.75f}, {102, 26, 110, 30, 0.75f, 1}}},
        {"ninepatch(outer, inner, 2)",
         {{0, 0, 8, 4, 0, 0.125f}, {8, 0, 94, 4, 0.125f, 0.75f}, {94, 0, 110, 4, 0.75f, 1},
          {0, 4, 8, 22, 0, 0.125f}, {8, 4, 94, 22, 0.125f, 0.75f}, {94, 4, 110, 22, 0.75f, 1},
          {0, 22, 8, 30, 0, 0.125f}, {8, 22, 94, 30, 0.125f, 0.75f}, {94, 22, 110, 30, 0.75f, 1}}},
        {"image(outer flip-horizontal)", {{0, 0, 110, 30, 1, 0}}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(d->SetProperty("decorator", c.decorator)) << c.decorator;
        const std::vector<Quad> got = quads();
        const auto& want = c.expect;
        if (std::string(c.decorator).find("tiled-vertical") != std::string::npos) {
            // Content box 100 x 20: the ends keep their ratio at the width (32 x 16 -> 100 x 50),
            // each shrunk to half the height.
            ASSERT_EQ(got.size(), 2u) << c.decorator;  // the empty middle is not drawn
            EXPECT_NEAR(got[0].y1 - got[0].y0, 10, 0.01);
            EXPECT_NEAR(got[0].x0, 5, 0.01);
            continue;
        }
        size_t drawn = 0;
        for (const Quad& q : want) drawn += q.x1 > q.x0 && q.y1 > q.y0;
        ASSERT_EQ(got.size(), drawn) << c.decorator;
        size_t k = 0;
        for (const Quad& q : want) {
            if (!(q.x1 > q.x0 && q.y1 > q.y0)) continue;
            const Quad& g = got[k++];
            // A stretched image samples half a texel inside its rectangle (32 texels across).
            float u0 = q.u0, u1 = q.u1;
            if (q.x1 - q.x0 > std::fabs(u1 - u0) * 32 + 0.5f) {
                const float in = u0 < u1 ? 0.5f / 32 : -0.5f / 32;
                u0 += in, u1 -= in;
            }
            EXPECT_NEAR(g.x0, q.x0, 0.01) << c.decorator << " quad " << k;
            EXPECT_NEAR(g.y0, q.y0, 0.01) << c.decorator << " quad " << k;
            EXPECT_NEAR(g.x1, q.x1, 0.01) << c.decorator << " quad " << k;
            EXPECT_NEAR(g.y1, q.y1, 0.01) << c.decorator << " quad " << k;
            EXPECT_NEAR(g.u0, u0, 0.001) << c.decorator << " quad " << k;
            EXPECT_NEAR(g.u1, u1, 0.001) << c.decorator << " quad " << k;
        }
    }
    for (const char* bad : {"tiled-horizontal(a.png, b.png)", "tiled-box(a.png)", "ninepatch(outer)",
                            "tiled-horizontal(a.png sideways, b.png, c.png)", "image(a.png upside)", "image(a.png) margin-box",
                            "ninepatch(outer, inner, -1px)"})
        EXPECT_FALSE(d->SetProperty("decorator", bad)) << bad;
}

// Transitions follow a changed value over their duration from what shows; keyframe animations
// run their keyframes per iteration (alternating when asked) and end at the element's own value.
TEST_F(UiTest, TransitionsAndAnimationsFollowTheFrameClock) {
    system.clock = 10;
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>div { display: block; height: 10px; }"
        "#t { width: 100px; transition: width 1s linear, background-color 2s linear 1s; background-color: #000000; }"
        "#t.wide { width: 200px; background-color: #ff0000; }"
        "#q { width: 100px; transition: all 1s quadratic-in; } #q.wide { width: 200px; }"
        "@keyframes grow { from { width: 10px; } 50% { width: 30px; margin-left: 5px; } to { width: 50px; } }"
        "#a { width: 70px; animation: 2s 1s linear 2 alternate grow; }"
        "@keyframes fade { to { opacity: 0.5; } } #f { animation: 1s fade infinite; }"
        "</style></head><body><div id='t'/><div id='q'/><div id='a'/><div id='f'/></body></rml>");
    ASSERT_NE(doc, nullptr);
    Rml::Element* t = doc->GetElementById("t");
    Rml::Element* q = doc->GetElementById("q");
    Rml::Element* a = doc->GetElementById("a");
    auto at = [&](double clock) {
        system.clock = clock;
        context->Update();
    };
    // Before its delay the animation shows the element's own value.
    EXPECT_NEAR(a->GetBoxSize().x, 70, 0.01);
    t->SetClass("wide", true);
    q->SetClass("wide", true);
    at(10);
    EXPECT_NEAR(t->GetBoxSize().x, 100, 0.01);
    const struct { double clock; float t_width, q_width, a_width, a_margin; const char* t_colour; } frames[] = {
        {10.25, 125, 106.25f, 70, 0, "rgba(0,0,0,255)"},   // a: in its delay
        {11.5, 200, 200, 20, 2.5f, "rgba(64,0,0,255)"},    // a: a quarter of its first run
        {12.5, 200, 200, 40, 2.5f, "rgba(191,0,0,255)"},
        {13.5, 200, 200, 40, 2.5f, "rgba(255,0,0,255)"},   // a: its second run goes back
        {14.5, 200, 200, 20, 2.5f, "rgba(255,0,0,255)"},
        {15, 200, 200, 70, 0, "rgba(255,0,0,255)"},        // all ended
    };
    for (const auto& f : frames) {
        at(f.clock);
        EXPECT_NEAR(t->GetBoxSize().x, f.t_width, 0.01) << f.clock;
        EXPECT_NEAR(q->GetBoxSize().x, f.q_width, 0.01) << f.clock;
        EXPECT_NEAR(a->GetBoxSize().x, f.a_width, 0.01) << f.clock;
        EXPECT_NEAR(a->GetAbsoluteOffset().x, f.a_margin, 0.01) << f.clock;
        EXPECT_EQ(t->GetProperty("background-color"), f.t_colour) << f.clock;
    }
    // A change halfway turns back from where the value is.
    t->SetClass("wide", false);
    at(20);
    at(20.5);
    EXPECT_NEAR(t->GetBoxSize().x, 150, 0.01);
    t->SetClass("wide", true);
    at(20.5);
    at(21);
    EXPECT_NEAR(t->GetBoxSize().x, 175, 0.01);
    // An infinite animation keeps the element restyled each update; removing it stops that.
    at(22.25);
    EXPECT_EQ(doc->GetElementById("f")->GetProperty("opacity"), "0.875");
    EXPECT_GE(context->GetLastUpdateStatistics().elements_restyled, 1);
    doc->GetElementById("f")->SetProperty("animation", "none");
    at(24);  // the colour transitions of #t end at 23.5
    at(25);
    EXPECT_EQ(context->GetLastUpdateStatistics().elements_restyled, 0);
    for (const char* bad : {"width", "width 1s 2s 3s", "sparkle 1s"}) EXPECT_FALSE(t->SetProperty("transition", bad)) << bad;
    for (const char* bad : {"1s", "grow", "1s grow fade"}) EXPECT_FALSE(t->SetProperty("animation", bad)) << bad;
    // Removing an animating element stops its animation without a trace.
    doc->RemoveChild(a);
    at(23.5);
}
