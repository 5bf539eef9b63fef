// What the dialect's sample documents rely on: input types as classes, mirrored and partly
// refused sprites, template heads and cycles, transitions, tables and floats.
#include <cmath>

#include "tests/ui/ui_harness.hpp"

using namespace ui_test;

namespace {

// Textured quads drawn by the last render: their vertices.
std::vector<std::vector<Rml::Vertex>> TexturedQuads(const RecordingRenderInterface& render) {
    std::vector<std::vector<Rml::Vertex>> out;
    for (const auto& op : render.ops)
        if (op.name == "RenderGeometry" && op.detail == "textured")
            for (size_t k = 0; k + 3 < render.geometry.at(op.handle).size(); k += 4)
                out.emplace_back(render.geometry.at(op.handle).begin() + long(k), render.geometry.at(op.handle).begin() + long(k) + 4);
    return out;
}

size_t CountMatching(Rml::Element* root, const std::string& selector) {
    Rml::ElementList list;
    root->QuerySelectorAll(list, selector);
    return list.size();
}

}  // namespace

// An input's type acts as a class: the sample sheets size radios, check boxes and buttons by it.
TEST_F(UiTest, InputTypeActsAsAClass) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>input.radio { width: 16px; height: 16px; } input.checkbox { width: 18px; height: 12px; }"
        "input.submit { width: 60px; height: 20px; } input.text { width: 100px; height: 14px; }</style></head><body>"
        "<input id='r' type='radio'/><input id='c' type='checkbox'/><input id='s' type='submit'/>"
        "<input id='t'/><div id='d' class='x' type='radio'/></body></rml>");
    ASSERT_NE(doc, nullptr);
    const struct { const char* id; float w, h; } cases[] = {{"r", 16, 16}, {"c", 18, 12}, {"s", 60, 20}, {"t", 100, 14}};
    for (const auto& c : cases) {
        const Rml::Vector2f size = doc->GetElementById(c.id)->GetBoxSize(Rml::BoxArea::Content);
        EXPECT_FLOAT_EQ(size.x, c.w) << c.id;
        EXPECT_FLOAT_EQ(size.y, c.h) << c.id;
    }
    EXPECT_TRUE(doc->GetElementById("r")->IsClassSet("radio"));
    EXPECT_EQ(doc->QuerySelector(".radio"), doc->GetElementById("r"));  // not the div with a type attribute
    // The class follows the attribute.
    doc->GetElementById("r")->SetAttribute("type", "checkbox");
    context->Update();
    EXPECT_FLOAT_EQ(doc->GetElementById("r")->GetBoxSize(Rml::BoxArea::Content).x, 18);
}

// A submit input written with content draws that content as its label, inside the button; a
// select has the parts the sample sheets style: the selected option's content and an arrow.
TEST_F(UiTest, SubmitLabelAndSelectParts) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>input.submit { width: 80px; height: 20px; }"
        " select selectvalue { width: 90px; height: 16px; } select selectarrow { width: 20px; height: 16px; }"
        "</style></head><body><input id='s' type='submit' value='go'>Send <b>now</b></input><span id='after'>x</span>"
        "<input id='t' type='text'></input><span id='t2'>y</span>"
        "<select id='sel'><option value='a'>Alpha</option><option value='b' selected='selected'>Beta</option></select>"
        "</body></rml>");
    ASSERT_NE(doc, nullptr);
    Rml::Element* submit = doc->GetElementById("s");
    ASSERT_EQ(submit->GetNumChildren(), 2);
    EXPECT_EQ(submit->GetInnerRML(), "Send <b>now</b>");
    const float right = submit->GetAbsoluteOffset(Rml::BoxArea::Border).x + submit->GetBoxSize(Rml::BoxArea::Border).x;
    EXPECT_GE(doc->GetElementById("after")->GetAbsoluteOffset().x, right) << "the label is not beside the button";
    EXPECT_EQ(doc->GetElementById("t2")->GetParentNode(), doc) << "a text input's end tag closes nothing";

    auto* select = dynamic_cast<Rml::ElementFormControlSelect*>(doc->GetElementById("sel"));
    ASSERT_NE(select, nullptr);
    ASSERT_EQ(select->GetNumChildren(), 3);
    Rml::Element* value = select->GetChild(0);
    EXPECT_EQ(value->GetTagName(), "selectvalue");
    EXPECT_EQ(select->GetChild(1)->GetTagName(), "selectarrow");
    EXPECT_EQ(select->GetChild(2)->GetTagName(), "selectbox");
    EXPECT_EQ(select->GetChild(2)->GetNumChildren(), 2) << "the options are in the list";
    EXPECT_FLOAT_EQ(value->GetBoxSize().x, 90);
    EXPECT_FLOAT_EQ(select->GetChild(1)->GetBoxSize().x, 20);
    EXPECT_EQ(value->GetInnerRML(), "Beta");
    EXPECT_EQ(select->GetNumOptions(), 2);
    select->SetValue("a");
    context->Update();
    EXPECT_EQ(value->GetInnerRML(), "Alpha");
    EXPECT_EQ(select->GetValue(), "a");
}

// A sprite with a negative width or height is the mirror image of the rectangle that ends at its
// x or y; `auto` in a tiled decorator mirrors the opposite piece; an invalid sprite leaves the
// other pieces drawn and is not read as an image path. The test images are 32 x 16.
TEST_F(UiTest, MirroredAndRefusedSprites) {
    files.files["/mem/s.rcss"] =
        "@spritesheet s { src: atlas.png; l: 0px 0px 8px 16px; c: 8px 0px 8px 16px; r: 16px 0px -16px 16px;"
        " v: 0px 16px 8px -8px; bad: 1px 1px 0px 4px; }\n"
        "div { display: block; width: 64px; height: 16px; }\n"
        "#h { decorator: tiled-horizontal(l, c, r); } #a { decorator: tiled-horizontal(l, c, auto); }\n"
        "#v { decorator: image(v); }\n"
        "#b { height: 40px; decorator: tiled-box(l, c, auto, l, bad, auto, auto, auto, auto); }\n";
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><link type='text/rcss' href='s.rcss'/></head><body><div id='h'/><div id='a'/><div id='v'/><div id='b'/></body></rml>",
        "/mem/s.rml");
    ASSERT_NE(doc, nullptr);
    render.Clear();
    context->Render();
    EXPECT_TRUE(system.Logged("Invalid sprite 'bad: 1px 1px 0px 4px'"));
    EXPECT_FALSE(system.Logged("Invalid sprite 'r"));
    EXPECT_FALSE(system.Logged("Invalid sprite 'v"));
    for (const auto& op : render.ops)
        if (op.name == "LoadTexture") EXPECT_NE(op.detail.find("atlas.png"), std::string::npos) << op.detail;
    const auto quads = TexturedQuads(render);
    ASSERT_EQ(quads.size(), 3u + 3u + 1u + 8u);
    // The right ends of #h and #a: the first 16 (8) texels mirrored, at their size (not stretched).
    EXPECT_FLOAT_EQ(quads[2][0].tex_coord.x, 0.5f);
    EXPECT_FLOAT_EQ(quads[2][1].tex_coord.x, 0.f);
    EXPECT_FLOAT_EQ(quads[5][0].tex_coord.x, 0.25f);
    EXPECT_FLOAT_EQ(quads[5][1].tex_coord.x, 0.f);
    // #v: rows 8..16 upside down, stretched to 16 px high (half a texel in from each end).
    EXPECT_NEAR(quads[6][0].tex_coord.y, 1.f - 0.5f / 16, 1e-5);
    EXPECT_NEAR(quads[6][2].tex_coord.y, 0.5f + 0.5f / 16, 1e-5);
    for (const char* bad : {"tiled-horizontal(auto, c, r)", "tiled-horizontal(l, auto, r)", "tiled-box(auto, c, c, l, c, c, l, c, c)",
                            "tiled-box(l, c, c, l, auto, c, l, c, c)", "ninepatch(l, auto)"})
        EXPECT_FALSE(doc->GetElementById("h")->SetProperty("decorator", bad)) << bad;
}

// A tiled box draws every piece at its own size: the sample sheets' window frames have corners
// wider than their edges. The centre fills what lies between the edges and is not drawn over
// the corners that reach into it. The test image is 32 x 16; the box 100 x 60.
TEST_F(UiTest, TiledBoxPiecesKeepTheirOwnSize) {
    files.files["/mem/t.rcss"] =
        "@spritesheet s { src: atlas.png; tl: 0px 0px 20px 12px; t: 0px 0px 4px 10px; tr: 0px 0px 6px 12px;"
        " l: 0px 0px 3px 8px; c: 0px 0px 2px 2px; r: 0px 0px 5px 8px; bl: 0px 0px 7px 11px; b: 0px 0px 4px 9px;"
        " br: 0px 0px 8px 13px; }\n"
        "#box { width: 100px; height: 60px; decorator: tiled-box(tl, t, tr, l, c, r, bl, b, br); }\n";
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><link type='text/rcss' href='t.rcss'/></head><body><div id='box'/></body></rml>", "/mem/t.rml");
    ASSERT_NE(doc, nullptr);
    render.Clear();
    context->Render();
    const auto quads = TexturedQuads(render);
    ASSERT_GT(quads.size(), 9u);
    const Rml::Vector2f origin = doc->GetElementById("box")->GetAbsoluteOffset(Rml::BoxArea::Border);
    struct Rect { float x0, y0, x1, y1; };
    const auto rect_of = [&](const std::vector<Rml::Vertex>& quad) {
        Rect r{1e9f, 1e9f, -1e9f, -1e9f};
        for (const auto& v : quad) {
            r.x0 = std::min(r.x0, v.position.x - origin.x), r.y0 = std::min(r.y0, v.position.y - origin.y);
            r.x1 = std::max(r.x1, v.position.x - origin.x), r.y1 = std::max(r.y1, v.position.y - origin.y);
        }
        return r;
    };
    const Rect expected[8] = {
        {0, 0, 20, 12},  {20, 0, 94, 10},  {94, 0, 100, 12},   // corners at their size, the top edge its height
        {0, 12, 3, 49},                    {95, 12, 100, 47},  // edges their width
        {0, 49, 7, 60},  {7, 51, 92, 60},  {92, 47, 100, 60},
    };
    // Pieces in order: the first four, the centre's cells, the last four.
    const size_t centre_cells = quads.size() - 8;
    for (size_t k = 0; k < 8; ++k) {
        const Rect r = rect_of(quads[k < 4 ? k : k + centre_cells]);
        EXPECT_FLOAT_EQ(r.x0, expected[k].x0) << "piece " << k;
        EXPECT_FLOAT_EQ(r.y0, expected[k].y0) << "piece " << k;
        EXPECT_FLOAT_EQ(r.x1, expected[k].x1) << "piece " << k;
        EXPECT_FLOAT_EQ(r.y1, expected[k].y1) << "piece " << k;
    }
    // The centre's rectangle between the edges is 3..95 x 10..51, less what the corners cover.
    const auto overlap = [](Rect a, Rect b) {
        return std::max(0.f, std::min(a.x1, b.x1) - std::max(a.x0, b.x0)) * std::max(0.f, std::min(a.y1, b.y1) - std::max(a.y0, b.y0));
    };
    float area = 0;
    for (size_t k = 4; k < 4 + centre_cells; ++k) {
        const Rect r = rect_of(quads[k]);
        EXPECT_TRUE(r.x0 >= 3 && r.y0 >= 10 && r.x1 <= 95 && r.y1 <= 51) << "centre cell " << k;
        for (size_t corner : {0u, 2u, 5u, 7u}) EXPECT_EQ(overlap(r, expected[corner]), 0.f) << "centre cell " << k << " over a corner";
        area += (r.x1 - r.x0) * (r.y1 - r.y0);
    }
    EXPECT_FLOAT_EQ(area, 92.f * 41.f - (17 * 2 + 1 * 2 + 4 * 2 + 3 * 4));
}

// Transitions as the sample sheets write them: from values no rule sets (the initial opacity and
// margin), with the web's easing curves, between px and %, and between transparent and a colour.
TEST_F(UiTest, TransitionsFromUnsetValuesEasingUnitsAndColours) {
    system.clock = 10;
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>body { width: 400px; } div { display: block; height: 10px; width: 100px; }"
        "#o { transition: opacity 1s linear; } #o.on { opacity: 0; }"
        "#m { transition: margin-left 1s linear; } #m.on { margin-left: 100px; }"
        "#e { transition: width 1s ease; } #e.on { width: 200px; }"
        "#ei { transition: width 1s ease-in; } #ei.on { width: 200px; }"
        "#eo { transition: width 1s ease-out; } #eo.on { width: 200px; }"
        "#eio { transition: width 1s ease-in-out; } #eio.on { width: 200px; }"
        "#p { width: 100px; transition: width 1s linear; } #p.on { width: 50%; }"
        "#c { background-color: transparent; transition: background-color 1s linear; } #c.on { background-color: #0000ff; }"
        "#z { transition: width 1s linear 0.0; } #z0 { transition: width 1s linear 0; } #n { transition: width 1s linear 1; }"
        "#z.on, #z0.on, #n.on { width: 200px; }"
        "</style></head><body><div id='o'/><div id='m'/><div id='e'/><div id='ei'/><div id='eo'/><div id='eio'/>"
        "<div id='p'/><div id='c'/><div id='z'/><div id='z0'/><div id='n'/></body></rml>");
    ASSERT_NE(doc, nullptr);
    for (const char* id : {"o", "m", "e", "ei", "eo", "eio", "p", "c", "z", "z0", "n"}) doc->GetElementById(id)->SetClass("on", true);
    system.clock = 10;
    context->Update();
    system.clock = 10.25;
    context->Update();
    EXPECT_EQ(doc->GetElementById("o")->GetProperty("opacity"), "0.75");
    EXPECT_NEAR(doc->GetElementById("m")->GetAbsoluteOffset().x, 25, 0.01);
    // cubic-bezier(0.25, 0.1, 0.25, 1) and friends at a quarter of the time.
    const struct { const char* id; float width; } eased[] = {{"e", 140.85f}, {"ei", 109.35f}, {"eo", 137.81f}, {"eio", 112.92f}};
    for (const auto& c : eased) EXPECT_NEAR(doc->GetElementById(c.id)->GetBoxSize().x, c.width, 0.1) << c.id;
    EXPECT_NEAR(doc->GetElementById("p")->GetBoxSize().x, 125, 0.01);  // 100px -> 200px (50 % of 400)
    // A unitless zero delay is read as no delay; another unitless number is not a time.
    EXPECT_NEAR(doc->GetElementById("z")->GetBoxSize().x, 125, 0.01);
    EXPECT_NEAR(doc->GetElementById("z0")->GetBoxSize().x, 125, 0.01);
    EXPECT_NEAR(doc->GetElementById("n")->GetBoxSize().x, 200, 0.01);
    system.clock = 10.5;
    context->Update();
    EXPECT_EQ(doc->GetElementById("c")->GetProperty("background-color"), "rgba(0,0,255,128)");
    system.clock = 11.5;
    context->Update();
    EXPECT_EQ(doc->GetElementById("o")->GetProperty("opacity"), "0");
    EXPECT_NEAR(doc->GetElementById("p")->GetBoxSize().x, 200, 0.01);
    doc->GetElementById("p")->SetClass("on", false);  // back from % to px
    context->Update();
    system.clock = 11.75;
    context->Update();
    EXPECT_NEAR(doc->GetElementById("p")->GetBoxSize().x, 175, 0.01);
}

// A template used inline brings its head's sheets (inline and linked, relative to the template)
// and the templates its head links; errors inside a template name the template file and line.
TEST_F(UiTest, InlineTemplatesBringTheirHeads) {
    files.files["/mem/ui/tpl/card.rml"] =
        "<template name='card' content='body'><head><link type='text/rcss' href='card.rcss'/>"
        "<link type='text/template' href='badge.rml'/><style>.card { height: 30px; }</style></head>\n"
        "<body><div class='card'><template src='badge'/><div id='body'/>\n<template src='nowhere'/></div></body></template>";
    files.files["/mem/ui/tpl/card.rcss"] = ".card { display: block; width: 120px; }";
    files.files["/mem/ui/tpl/badge.rml"] =
        "<template name='badge'><head><style>.badge { display: block; width: 10px; height: 10px; }</style></head>"
        "<body><span class='badge'/></body></template>";
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><link type='text/template' href='tpl/card.rml'/><style>.card { width: 150px; }</style></head>"
        "<body><template src='card'><p id='text'>Hello</p></template></body></rml>",
        "/mem/ui/doc.rml");
    ASSERT_NE(doc, nullptr);
    Rml::Element* card = doc->QuerySelector(".card");
    ASSERT_NE(card, nullptr);
    EXPECT_FLOAT_EQ(card->GetBoxSize().x, 150);  // the document's own sheet comes last
    EXPECT_FLOAT_EQ(card->GetBoxSize().y, 30);
    Rml::Element* badge = doc->QuerySelector(".badge");
    ASSERT_NE(badge, nullptr);
    EXPECT_FLOAT_EQ(badge->GetBoxSize().x, 10);
    EXPECT_EQ(doc->GetElementById("text")->GetParentNode()->GetId(), "body");
    EXPECT_TRUE(system.Logged("/mem/ui/tpl/card.rml:3: <template src=\"nowhere\">")) << "the template's file and line";
}

// Templates that include each other are refused at the first repeat with one line, however many
// references they hold; a chain of distinct templates still stops at the nesting bound.
TEST_F(UiTest, TemplateCyclesAreRefusedAtOnce) {
    files.files["/mem/t/a.rml"] = "<template name='a'><head><link type='text/template' href='b.rml'/></head><body><div class='a'>"
                                  "<template src='b'/><template src='b'/><template src='a'/></div></body></template>";
    files.files["/mem/t/b.rml"] = "<template name='b'><head/><body><div class='b'>"
                                  "<template src='a'/><template src='a'/><template src='b'/></div></body></template>";
    std::string chain;
    for (int i = 0; i < 10; ++i) {
        files.files["/mem/t/c" + std::to_string(i) + ".rml"] =
            "<template name='c" + std::to_string(i) + "'><head/><body><div class='c'><template src='c" + std::to_string(i + 1) +
            "'/></div></body></template>";
        chain += "<link type='text/template' href='c" + std::to_string(i) + ".rml'/>";
    }
    Rml::ElementDocument* doc = LoadText("<rml><head><link type='text/template' href='a.rml'/>" + chain +
                                             "</head><body><template src='a'/><template src='c0'/></body></rml>",
                                         "/mem/t/doc.rml");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(CountMatching(doc, ".a"), 1u);
    EXPECT_EQ(CountMatching(doc, ".b"), 2u);
    int cycles = 0;
    for (const auto& m : system.messages) cycles += m.second.find("includes itself") != std::string::npos;
    EXPECT_EQ(cycles, 1);
    EXPECT_TRUE(system.Logged("Template 'a' includes itself (a -> b -> a)"));
    EXPECT_EQ(CountMatching(doc, ".c"), 8u);
    EXPECT_TRUE(system.Logged("Templates nested deeper than 8 levels"));
}

// A high-score table: a header cell wider than the table shares the room with the other columns
// instead of pushing them out; <col width> attributes set widths, and shrink together when they
// overflow the table; rowspan is logged once.
TEST_F(UiTest, TablesKeepTheirColumnsInside) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>body { font-family: DejaVu Sans; font-size: 12px; } table { width: 400px; }"
        "td, th { padding: 0px; }</style></head><body>"
        "<table id='scores'><tr><th id='h0' style='width: 150%'>Pilot</th><th id='h1'>Score</th><th id='h2'>Wave</th></tr>"
        "<tr><td>Ann</td><td id='s'>1200</td><td rowspan='2'>7</td></tr><tr><td>Bo</td><td>900</td><td rowspan='3'>3</td></tr></table>"
        "<table id='cols'><col width='100'/><col width='25%'/><col width='wide'/>"
        "<tr><td id='c0'>a</td><td id='c1'>b</td><td id='c2'>c</td></tr></table>"
        "<table id='over' style='width: 600px'><col width='400'/><col width='400'/>"
        "<tr><td id='o0'>a</td><td id='o1'>b</td></tr></table></body></rml>");
    ASSERT_NE(doc, nullptr);
    const float right = doc->GetElementById("h2")->GetAbsoluteOffset().x + doc->GetElementById("h2")->GetBoxSize().x;
    EXPECT_NEAR(right, 400, 0.5) << "the last column ends at the table's edge";
    const float score_w = doc->GetElementById("h1")->GetBoxSize().x;
    EXPECT_GE(score_w, 30) << "the score column keeps room for its text";
    EXPECT_NEAR(doc->GetElementById("h0")->GetBoxSize().x + score_w + doc->GetElementById("h2")->GetBoxSize().x, 400, 0.5);
    // Declared widths that together overflow the table shrink together.
    const struct { const char* id; float x, w; } cols[] = {{"c0", 0, 100}, {"c1", 100, 100}, {"c2", 200, 200},
                                                           {"o0", 0, 300}, {"o1", 300, 300}};
    for (const auto& c : cols) {
        EXPECT_NEAR(doc->GetElementById(c.id)->GetAbsoluteOffset().x, c.x, 0.5) << c.id;
        EXPECT_NEAR(doc->GetElementById(c.id)->GetBoxSize().x, c.w, 0.5) << c.id;
    }
    int rowspans = 0;
    for (const auto& m : system.messages) rowspans += m.second.find("rowspan is not supported") != std::string::npos;
    EXPECT_EQ(rowspans, 1);
    EXPECT_TRUE(system.Logged("/mem/doc.rml:1: <td rowspan=\"2\">: rowspan is not supported"));
    EXPECT_TRUE(system.Logged("<col width=\"wide\">: not a length"));
}

// Without data models, the {{...}} bindings inside a data-model element show empty, as the log
// line says; outside one they are plain text.
TEST_F(UiTest, BindingsInsideADataModelShowEmpty) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head/><body><div data-model='scores'><p id='in'>Score: {{score}} of {{ max }}!</p>"
        "<p id='open'>{{unclosed</p></div><p id='out'>{{literal}}</p></body></rml>");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->GetElementById("in")->GetInnerRML(), "Score:  of !");
    EXPECT_EQ(doc->GetElementById("open")->GetInnerRML(), "{{unclosed");
    EXPECT_EQ(doc->GetElementById("out")->GetInnerRML(), "{{literal}}");
    EXPECT_TRUE(system.Logged("its bindings stay empty"));
}

// A help text with a float written mid-line: the float sits at the top of that line when it fits
// beside the line's content, else at the top of the next line; `clear` moves a block below the
// floats of its side only.
TEST_F(UiTest, FloatsWrittenMidLineAndClearSides) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>body { font-family: DejaVu Sans; font-size: 12px; line-height: 20px; width: 300px; }"
        "p { display: block; } .key { float: right; width: 40px; height: 16px; } .pic { float: left; width: 50px; height: 50px; }"
        ".tall { float: right; width: 30px; height: 90px; } .cl { clear: left; height: 5px; } .cr { clear: right; height: 5px; }"
        "</style></head><body>"
        "<p id='help'>Press <span id='k'>W</span> <div id='key' class='key'/>to move.</p>"
        "<p id='full'>xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx <div id='late' class='key'/>more</p>"
        "<div id='sides' style='display: block'><div id='pic' class='pic'/><div id='tall' class='tall'/>"
        "<div id='cl' class='cl'/><div id='cr' class='cr'/></div>"
        "</body></rml>");
    ASSERT_NE(doc, nullptr);
    const float help_y = doc->GetElementById("help")->GetAbsoluteOffset().y;
    ExpectBoxes(doc, {{"key", 260, help_y, 40, 16}}, 0.5f);
    EXPECT_LT(doc->GetElementById("k")->GetAbsoluteOffset().y - help_y, 10) << "the text stays on the first line";
    // The first line of #full is nearly as wide as the paragraph: no room for the float beside it.
    const float full_y = doc->GetElementById("full")->GetAbsoluteOffset().y;
    const float text_w = doc->GetElementById("full")->GetFirstChild()->GetBoxSize().x;
    ASSERT_GT(text_w, 300 - 40) << "fixture: the line must leave less room than the float needs";
    ExpectBoxes(doc, {{"late", 260, full_y + 20, 40, 16}}, 0.5f);
    // Clearing the left float (50 px) leaves the right one (90 px) alone, and the other way round.
    const float sides_y = doc->GetElementById("sides")->GetAbsoluteOffset().y;
    EXPECT_NEAR(doc->GetElementById("cl")->GetAbsoluteOffset().y - sides_y, 50, 0.5);
    EXPECT_NEAR(doc->GetElementById("cr")->GetAbsoluteOffset().y - sides_y, 90, 0.5);
}

// Decorators of an inline element draw on each of its line boxes.
TEST_F(UiTest, InlineDecoratorsDrawPerLineBox) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>body { font-family: DejaVu Sans; font-size: 12px; line-height: 20px; width: 120px; }"
        "#g { decorator: linear-gradient(to right, red, blue); } #i { decorator: image(pic.png); }</style></head><body>"
        "<p>A <span id='g'>highlighted phrase that wraps over lines</span> and <span id='i'>x</span></p></body></rml>");
    ASSERT_NE(doc, nullptr);
    render.Clear();
    context->Render();
    int shaders = 0;
    for (const auto& op : render.ops) shaders += op.name == "RenderShader";
    EXPECT_GE(shaders, 2) << "one gradient per line box";
    EXPECT_EQ(render.Count("LoadTexture"), 1) << "the image decorator of an inline element";
}

namespace {

struct QuadBox {
    float x0, y0, x1, y1, u0, u1;
};
std::vector<QuadBox> Boxes(const std::vector<std::vector<Rml::Vertex>>& quads) {
    std::vector<QuadBox> out;
    for (const auto& q : quads) out.push_back({q[0].position.x, q[0].position.y, q[2].position.x, q[2].position.y, q[0].tex_coord.x, q[1].tex_coord.x});
    return out;
}

}  // namespace

// @decorator rules name decorators written as properties; image() takes an alignment and the
// repeat fits (tiles cut at the box, bounded in number). The test images are 32 x 16.
TEST_F(UiTest, NamedDecoratorsAndImageAlignmentAndRepeat) {
    files.files["/mem/d.rcss"] =
        "@spritesheet s { src: atlas.png; l: 0px 0px 8px 16px; c: 8px 0px 8px 16px; dot: 0px 0px 1px 1px; }\n"
        "@decorator bar : tiled-horizontal { left-image: l; center-image: c repeat-truncate; right-image: l flip-horizontal; }\n"
        "@decorator pic : image { image-src: pic.png; fit: scale-none; align-x: right; align-y: top; }\n"
        "@decorator fancy : sparkle { colour: red; }\n"
        "div { display: block; width: 100px; height: 16px; }\n"
        "#bar { decorator: bar; } #pic { decorator: pic; } #ghost { decorator: nothing-named-so; }\n"
        "#al { height: 40px; decorator: image(pic.png scale-none left bottom); }\n"
        "#rep { height: 20px; decorator: image(pic.png repeat 10px 0px); }\n"
        "#many { width: 2000px; height: 2000px; decorator: image(dot repeat); }\n";
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><link type='text/rcss' href='d.rcss'/></head><body>"
        "<div id='bar'/><div id='pic'/><div id='ghost'/><div id='al'/><div id='rep'/></body></rml>", "/mem/d.rml");
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(system.Logged("@decorator 'fancy' of type 'sparkle' is not supported"));
    auto quads_of = [&](const char* id) {
        for (const char* other : {"bar", "pic", "ghost", "al", "rep"})
            doc->GetElementById(other)->SetProperty("display", std::string(other) == id ? "block" : "none");
        context->Update();
        render.Clear();
        context->Render();
        return Boxes(TexturedQuads(render));
    };
    auto bar = quads_of("bar");
    ASSERT_EQ(bar.size(), 3u);
    EXPECT_FLOAT_EQ(bar[2].x1 - bar[2].x0, 8);
    EXPECT_GT(bar[2].u0, bar[2].u1) << "the right end flipped";
    auto pic = quads_of("pic");
    ASSERT_EQ(pic.size(), 1u);
    EXPECT_FLOAT_EQ(pic[0].x0, 100 - 32);  // right, top: the image is taller than the box
    EXPECT_FLOAT_EQ(pic[0].y0, 0);  // the others are hidden: #pic is at the top
    EXPECT_TRUE(quads_of("ghost").empty());
    auto al = quads_of("al");
    ASSERT_EQ(al.size(), 1u);
    const float al_top = doc->GetElementById("al")->GetAbsoluteOffset().y;
    EXPECT_FLOAT_EQ(al[0].x0, 0);
    EXPECT_FLOAT_EQ(al[0].y0 - al_top, 40 - 16);
    // Repeated from (10, 0): a cut tile on the left, whole ones, a cut one on the right.
    auto rep = quads_of("rep");
    ASSERT_EQ(rep.size(), 8u);  // x: -22..10, 10..42, 42..74, 74..106 cut to 100; y: 0..16, 16..32 cut to 20
    EXPECT_FLOAT_EQ(rep[0].x1 - rep[0].x0, 10);
    EXPECT_NEAR(rep[0].u0, 22.f / 32, 1e-5);
    EXPECT_FLOAT_EQ(rep[3].x1 - rep[3].x0, 26);
    EXPECT_NEAR(rep[3].u1, 26.f / 32, 1e-5);
    // Four million 1-px tiles are cut off at the bound.
    files.files["/mem/many.rml"] = "<rml><head><link type='text/rcss' href='d.rcss'/></head><body><div id='many'/></body></rml>";
    Rml::ElementDocument* many = context->LoadDocument("/mem/many.rml");
    ASSERT_NE(many, nullptr);
    doc->Hide();
    many->Show();
    context->Update();
    render.Clear();
    context->Render();
    EXPECT_EQ(TexturedQuads(render).size(), 4096u);
    for (const char* bad : {"image(pic.png top left)", "image(pic.png left top bottom)", "image(pic.png sideways)"})
        EXPECT_FALSE(doc->GetElementById("al")->SetProperty("decorator", bad)) << bad;
}

// The sample documents of tests/fixtures/ui/samples (written in the style of the dialect's public
// samples) load without a logged refusal and lay out as their authors meant.
TEST_F(UiTest, SampleDocumentsLoadWithoutRefusals) {
    for (const char* name : {"invaders.rml", "options.rml", "highscores.rml", "help.rml", "tutorial.rml"}) {
        system.messages.clear();
        Rml::ElementDocument* doc = Load("samples/" + std::string(name));
        ASSERT_NE(doc, nullptr) << name;
        render.Clear();
        context->Render();
        for (const auto& m : system.messages)
            EXPECT_GT(m.first, Rml::Log::LT_WARNING) << name << ": " << m.second;
        if (std::string(name) == "options.rml") {
            for (const char* id : {"r640", "r800", "vsync", "sound"}) {
                const Rml::Vector2f size = doc->GetElementById(id)->GetBoxSize();
                EXPECT_FLOAT_EQ(size.x, 14) << id;
                EXPECT_FLOAT_EQ(size.y, 14) << id;
            }
            EXPECT_FLOAT_EQ(doc->GetElementById("accept")->GetBoxSize().x, 80);
            EXPECT_FLOAT_EQ(doc->GetElementById("name")->GetBoxSize().x, 160);
        } else if (std::string(name) == "highscores.rml") {
            Rml::Element* table = doc->GetElementById("scores");
            const float right = table->GetAbsoluteOffset().x + table->GetBoxSize().x;
            Rml::Element* points = doc->GetElementById("points");
            EXPECT_LE(points->GetAbsoluteOffset().x + points->GetBoxSize().x, right + 0.5f) << "the score column stays inside";
            EXPECT_NEAR(doc->GetElementById("rank")->GetBoxSize().x, 40, 0.5);
            EXPECT_NEAR(points->GetBoxSize().x, 70, 0.5);
        } else if (std::string(name) == "help.rml") {
            Rml::Element* intro = doc->GetElementById("intro");
            Rml::Element* keys = doc->GetElementById("keys");
            EXPECT_NEAR(keys->GetAbsoluteOffset().y, intro->GetAbsoluteOffset().y, 0.5) << "the float sits on the line it is written on";
            EXPECT_NEAR(keys->GetAbsoluteOffset().x + keys->GetBoxSize().x, intro->GetAbsoluteOffset().x + intro->GetBoxSize().x, 0.5);
        } else if (std::string(name) == "tutorial.rml") {
            ASSERT_EQ(CountMatching(doc, ".panel"), 2u);
            EXPECT_EQ(CountMatching(doc, ".badge"), 2u);
            EXPECT_FLOAT_EQ(doc->QuerySelector(".panel")->GetBoxSize().x, 208);  // the template's own sheet
            EXPECT_FLOAT_EQ(doc->QuerySelector(".badge")->GetBoxSize().x, 12);   // the linked template's sheet
            EXPECT_EQ(doc->GetElementById("second")->GetParentNode()->GetId(), "panel-body");
        }
        doc->Close();
        context->Update();
    }
}

// What stays refused is refused with its log line: 3D transforms, keyboard navigation, dragging.
TEST_F(UiTest, ThreeDTransformsNavigationAndDraggingStayRefused) {
    Rml::ElementDocument* doc = LoadText("<rml><head/><body><div id='d'/></body></rml>");
    ASSERT_NE(doc, nullptr);
    Rml::Element* d = doc->GetElementById("d");
    const struct { const char* name; const char* value; } refused[] = {
        {"transform", "translate3d(1px, 2px, 3px)"}, {"transform", "rotate3d(1, 0, 0, 45deg)"}, {"transform", "perspective(100px)"},
        {"nav", "auto"}, {"nav-up", "#a"}, {"drag", "drag"}};
    for (const auto& r : refused) {
        system.messages.clear();
        EXPECT_FALSE(d->SetProperty(r.name, r.value)) << r.name << ": " << r.value;
        EXPECT_FALSE(system.messages.empty()) << r.name << ": " << r.value << " is refused silently";
    }
}
