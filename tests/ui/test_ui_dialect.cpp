// The style dialect beyond the basics: named colours, flex order, text overflow, missing glyphs.
#include "tests/ui/ui_harness.hpp"

using namespace ui_test;

TEST_F(UiTest, NamedColoursCoverTheCssSet) {
    Rml::ElementDocument* doc = LoadText("<rml><body><div id='d'>x</div></body></rml>");
    ASSERT_NE(doc, nullptr);
    Rml::Element* d = doc->GetElementById("d");
    const struct { const char* name; const char* rgba; } cases[] = {
        {"aliceblue", "rgba(240,248,255,255)"}, {"rebeccapurple", "rgba(102,51,153,255)"},
        {"YellowGreen", "rgba(154,205,50,255)"}, {"darkgrey", "rgba(169,169,169,255)"},
        {"transparent", "rgba(0,0,0,0)"},        {"orange", "rgba(255,165,0,255)"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(d->SetProperty("color", c.name)) << c.name;
        context->Update();
        EXPECT_EQ(d->GetProperty("color"), c.rgba) << c.name;
    }
    EXPECT_FALSE(d->SetProperty("color", "notacolour"));
    EXPECT_FALSE(d->SetProperty("color", "aliceblu"));
}

TEST_F(UiTest, FlexOrderPlacesItems) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>#row { display: flex; width: 300px; } #row div { width: 50px; height: 10px; }"
        "#a { order: 2; } #c { order: -1; }</style></head>"
        "<body><div id='row'><div id='a'/><div id='b'/><div id='c'/><div id='d'/></div></body></rml>");
    ASSERT_NE(doc, nullptr);
    context->Update();
    const struct { const char* id; float x; } cases[] = {{"c", 0}, {"b", 50}, {"d", 100}, {"a", 150}};
    for (const auto& c : cases) EXPECT_NEAR(doc->GetElementById(c.id)->GetAbsoluteOffset().x, c.x, 0.01) << c.id;
}

// A character no loaded face has is drawn as a box with its own advance, and logged once.
TEST_F(UiTest, MissingGlyphsAreDrawnAsBoxesAndLoggedOnce) {
    const std::string han = "\xE6\xBC\xA2";  // U+6F22, not in the test face
    Rml::ElementDocument* doc = LoadText("<rml><head><style>body { font-family: DejaVu Sans; font-size: 20px; }"
                                         "span { display: inline-block; }</style></head><body>"
                                         "<span id='one'>" + han + "</span><span id='two'>" + han + han + "</span>"
                                         "<span id='zw'>a\xE2\x80\x8B" "b</span><span id='ab'>ab</span></body></rml>");
    ASSERT_NE(doc, nullptr);
    render.Clear();
    context->Render();
    context->Render();
    const float one = doc->GetElementById("one")->GetBoxSize().x;
    EXPECT_GT(one, 5.f);
    EXPECT_NEAR(doc->GetElementById("two")->GetBoxSize().x, 2 * one, 0.5);
    // A zero-width space takes no room and is no box.
    EXPECT_NEAR(doc->GetElementById("zw")->GetBoxSize().x, doc->GetElementById("ab")->GetBoxSize().x, 0.5);
    int textured = 0;
    for (const auto& op : render.ops) textured += op.name == "RenderGeometry" && op.detail == "textured";
    EXPECT_GE(textured, 4);
    int logged = 0;
    for (const auto& m : system.messages) logged += m.second.find("U+6F22") != std::string::npos;
    EXPECT_EQ(logged, 1);
    EXPECT_FALSE(system.Logged("U+200B"));
}

// text-overflow: ellipsis cuts a clipped line with an ellipsis; overflow-wrap and word-break
// break a word longer than its line where it overflows.
TEST_F(UiTest, EllipsisAndWordBreaking) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>body { font-family: DejaVu Sans; font-size: 14px; line-height: 20px; }"
        "div { display: block; width: 100px; }"
        ".name { white-space: nowrap; overflow: hidden; text-overflow: ellipsis; }"
        ".wrap { overflow-wrap: break-word; } .all { word-break: break-all; }</style></head><body>"
        "<div class='name' id='long'>Averyveryverylongplayername and more</div>"
        "<div class='name' id='short'>Bob</div>"
        "<div id='plain'>Averyveryverylongplayernamewithoutspaces</div>"
        "<div class='wrap' id='wrap'>Averyveryverylongplayernamewithoutspaces</div>"
        "<div class='all' id='all'>Averyveryverylongplayernamewithoutspaces</div></body></rml>");
    ASSERT_NE(doc, nullptr);
    context->Render();
    ASSERT_NE(doc->GetElementById("long")->GetFirstChild(), nullptr);
    // The text node's box is its fragments: cut to the line, not the 250px of the whole name.
    const float long_w = doc->GetElementById("long")->GetFirstChild()->GetBoxSize().x;
    EXPECT_LE(long_w, 100.5f);
    EXPECT_GT(long_w, 60.f);
    EXPECT_LT(doc->GetElementById("short")->GetFirstChild()->GetBoxSize().x, 40.f);
    // Without breaking the word overflows on one line; with it the word takes several lines
    // that each fit.
    EXPECT_NEAR(doc->GetElementById("plain")->GetBoxSize().y, 20, 0.5);
    for (const char* id : {"wrap", "all"}) {
        Rml::Element* e = doc->GetElementById(id);
        EXPECT_GE(e->GetBoxSize().y, 60) << id;
        EXPECT_LE(e->GetFirstChild()->GetBoxSize().x, 100.5f) << id;
    }
}

// letter-spacing follows every letter, the last one and spaces too: "abc" at 2px is 6px wider.
TEST_F(UiTest, LetterSpacingFollowsEveryLetter) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>body { font-family: DejaVu Sans; font-size: 14px; } span { display: inline-block; }"
        " .s { letter-spacing: 2px; }</style></head><body>"
        "<span id='plain'>abc</span><span id='spaced' class='s'>abc</span>"
        "<span id='plain2'>abc def</span><span id='spaced2' class='s'>abc def</span></body></rml>");
    ASSERT_NE(doc, nullptr);
    const auto width = [&](const char* id) { return doc->GetElementById(id)->GetBoxSize().x; };
    EXPECT_NEAR(width("spaced") - width("plain"), 6, 0.01);
    EXPECT_NEAR(width("spaced2") - width("plain2"), 14, 0.01);
}

// Font effects draw copies of the glyphs under the text: a shadow once, moved and in its colour;
// an outline as a ring of copies per pixel of width; a glow as rings of its width; a blur, a
// blurred glow or drop shadow through the blur filter (half the radius as sigma).
TEST_F(UiTest, FontEffectsDrawGlyphCopiesUnderTheText) {
    Rml::ElementDocument* doc = LoadText("<rml><head><style>body { font-family: DejaVu Sans; font-size: 16px; }"
                                         "</style></head><body><div id='t'>Hi</div></body></rml>");
    ASSERT_NE(doc, nullptr);
    Rml::Element* t = doc->GetElementById("t");
    // The vertices of every textured draw, in order, and the layers composited through a blur.
    std::vector<std::string> blurs;
    auto text_vertices = [&]() -> std::vector<Rml::Vertex> {
        render.Clear();
        context->Render();
        std::vector<Rml::Vertex> all;
        blurs.clear();
        for (const auto& op : render.ops) {
            if (op.name == "RenderGeometry" && op.detail == "textured")
                all.insert(all.end(), render.geometry[op.handle].begin(), render.geometry[op.handle].end());
            if (op.name == "CompositeLayers" && op.detail.find(":blur") != std::string::npos) blurs.push_back(op.detail);
        }
        return all;
    };
    const size_t plain = text_vertices().size();
    ASSERT_GT(plain, 0u);
    const struct { const char* effect; size_t copies; size_t blurred; } cases[] = {
        {"shadow(2px 3px black)", 2, 0},
        {"outline(1px red)", 9, 0},
        {"shadow(1px 1px #000) outline(2px #fff)", 26, 0},
        {"glow(1px 2px #ff0)", 9, 1},  // the ring of its width, blurred
        {"glow(1px #ff0)", 9, 0},      // no blur: the ring of its width
        {"glow(1px 2px 3px)", 9, 1},   // moved across only
        {"blur(2px #f00)", 2, 1},      // one copy, blurred
        {"drop-shadow(2px 2px)", 2, 0},  // a shadow
        {"drop-shadow(2px 2px 1px #000)", 2, 1},
        {"none", 1, 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(t->SetProperty("font-effect", c.effect)) << c.effect;
        EXPECT_EQ(text_vertices().size(), plain * c.copies) << c.effect;
        EXPECT_EQ(blurs.size(), c.blurred) << c.effect;
    }
    // The shadow pass comes first, moved by its offset and in its colour; the text keeps its own.
    ASSERT_TRUE(t->SetProperty("font-effect", "shadow(2px 3px #ff0000)"));
    const std::vector<Rml::Vertex> v = text_vertices();
    ASSERT_EQ(v.size(), 2 * plain);
    EXPECT_NEAR(v[0].position.x - v[plain].position.x, 2, 0.01);
    EXPECT_NEAR(v[0].position.y - v[plain].position.y, 3, 0.01);
    EXPECT_EQ(v[0].colour.red, 255);
    EXPECT_EQ(v[0].colour.green, 0);
    EXPECT_EQ(v[plain].colour.green, 255);  // white text
    for (const char* bad : {"shadow(1px)", "outline(1px 2px)", "sparkle(1px)", "glow(1px 2px 3px 4px 5px)", "glow(-1px)", "blur()",
                            "blur(1px 2px)", "drop-shadow(1px)", "drop-shadow(1px 1px -2px)"})
        EXPECT_FALSE(t->SetProperty("font-effect", bad)) << bad;
}

// @media rules apply while the viewport matches, and follow it when it changes.
TEST_F(UiTest, MediaQueriesFollowTheViewport) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>#a { display: block; width: 100px; height: 10px; }"
        "@media (max-width: 800px) { #a { width: 50px; } }"
        "@media screen and (min-width: 1000px) and (orientation: landscape) { #a { height: 30px; } }"
        "@media (max-height: 500px), (orientation: portrait) { #a { margin-left: 7px; } }"
        "@media print and (color) { #a { width: 1px; } }"
        "</style></head><body><div id='a'/></body></rml>");
    ASSERT_NE(doc, nullptr);
    Rml::Element* a = doc->GetElementById("a");
    const struct { int w, h; float width, height, left; } cases[] = {
        {1280, 720, 100, 30, 0}, {600, 900, 50, 10, 7}, {1200, 400, 100, 30, 7}, {900, 700, 100, 10, 0},
        {1000, 700, 100, 30, 0}, {800, 600, 50, 10, 0}};  // the limits' own widths match
    for (const auto& c : cases) {
        context->SetDimensions({c.w, c.h});
        context->Update();
        EXPECT_NEAR(a->GetBoxSize().x, c.width, 0.01) << c.w << "x" << c.h;
        EXPECT_NEAR(a->GetBoxSize().y, c.height, 0.01) << c.w << "x" << c.h;
        EXPECT_NEAR(a->GetAbsoluteOffset().x, c.left, 0.01) << c.w << "x" << c.h;
    }
    EXPECT_TRUE(system.Logged("media query '@media print and (color)' is not supported"));
}

// Sprite sheets: image(name) draws the named rectangle of the sheet's image, at its size divided
// by the sheet's resolution; a name that is no sprite is still an image path.
TEST_F(UiTest, SpriteSheetsDrawTheirRectangles) {
    files.files["/mem/sprites.rcss"] =
        "@spritesheet theme { src: atlas.png; resolution: 2x; icon-ok: 8px 4px 16px 8px; bad: 1px 2px; }\n"
        "#a { display: block; width: 100px; height: 100px; decorator: image(icon-ok scale-none); }\n"
        "#b { display: block; width: 100px; height: 100px; decorator: image(plain.png); }\n";
    Rml::ElementDocument* doc =
        LoadText("<rml><head><link type='text/rcss' href='sprites.rcss'/></head><body><div id='a'/><div id='b'/></body></rml>",
                 "/mem/sprite.rml");
    ASSERT_NE(doc, nullptr);
    render.Clear();
    context->Render();
    EXPECT_TRUE(system.Logged("Invalid sprite 'bad: 1px 2px'"));
    std::vector<std::string> loaded;
    for (const auto& op : render.ops)
        if (op.name == "LoadTexture") loaded.push_back(op.detail);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_NE(loaded[0].find("atlas.png"), std::string::npos);
    EXPECT_NE(loaded[1].find("plain.png"), std::string::npos);
    std::vector<std::vector<Rml::Vertex>> quads;
    for (const auto& op : render.ops)
        if (op.name == "RenderGeometry" && op.detail == "textured") quads.push_back(render.geometry[op.handle]);
    ASSERT_EQ(quads.size(), 2u);
    // The test images are 32 x 16: the sprite is the middle half, drawn 8 x 4 and centred.
    float u0 = 1, v0 = 1, u1 = 0, v1 = 0, x0 = 1e9f, x1 = -1e9f, y0 = 1e9f, y1 = -1e9f;
    for (const Rml::Vertex& v : quads[0]) {
        u0 = std::min(u0, v.tex_coord.x); u1 = std::max(u1, v.tex_coord.x);
        v0 = std::min(v0, v.tex_coord.y); v1 = std::max(v1, v.tex_coord.y);
        x0 = std::min(x0, v.position.x); x1 = std::max(x1, v.position.x);
        y0 = std::min(y0, v.position.y); y1 = std::max(y1, v.position.y);
    }
    EXPECT_FLOAT_EQ(u0, 0.25f);
    EXPECT_FLOAT_EQ(u1, 0.75f);
    EXPECT_FLOAT_EQ(v0, 0.25f);
    EXPECT_FLOAT_EQ(v1, 0.75f);
    EXPECT_FLOAT_EQ(x1 - x0, 8);
    EXPECT_FLOAT_EQ(y1 - y0, 4);
    EXPECT_FLOAT_EQ(x0, 46);
}

// A bitmap-only face (as colour emoji faces are) loaded as a fallback supplies the glyphs the
// family lacks, drawn from its strike scaled to the text's size.
TEST_F(UiTest, BitmapFallbackFaceSuppliesMissingGlyphs) {
    std::string bdf =
        "STARTFONT 2.1\nFONT -vek-test-medium-r-normal--16-160-75-75-c-80-iso10646-1\nSIZE 16 75 75\n"
        "FONTBOUNDINGBOX 8 16 0 -2\nSTARTPROPERTIES 4\nFONT_ASCENT 14\nFONT_DESCENT 2\nCHARSET_REGISTRY \"ISO10646\"\n"
        "CHARSET_ENCODING \"1\"\nENDPROPERTIES\nCHARS 1\nSTARTCHAR han\nENCODING 28450\nSWIDTH 500 0\nDWIDTH 8 0\n"
        "BBX 8 16 0 -2\nBITMAP\n";
    for (int row = 0; row < 16; ++row) bdf += row % 2 ? "FF\n" : "81\n";
    bdf += "ENDCHAR\nENDFONT\n";
    ASSERT_TRUE(Rml::LoadFontFace(Rml::Span<const Rml::byte>(reinterpret_cast<const Rml::byte*>(bdf.data()), bdf.size()),
                                  "Test Bitmap", true));
    Rml::ElementDocument* doc = LoadText("<rml><head><style>body { font-family: DejaVu Sans; font-size: 32px; }"
                                         "span { display: inline-block; }</style></head><body><span id='h'>\xE6\xBC\xA2</span>"
                                         "<span id='a'>a</span></body></rml>");
    ASSERT_NE(doc, nullptr);
    render.Clear();
    context->Render();
    EXPECT_NEAR(doc->GetElementById("h")->GetBoxSize().x, 16, 0.01);  // 8 pixels wide at 16px, drawn at 32px
    EXPECT_FALSE(system.Logged("U+6F22"));
    float top = 1e9f, bottom = -1e9f;
    const float left = doc->GetElementById("h")->GetAbsoluteOffset().x, right = left + 16;
    for (const auto& op : render.ops) {
        if (op.name != "RenderGeometry" || op.detail != "textured") continue;
        for (const Rml::Vertex& v : render.geometry[op.handle])
            if (v.position.x >= left - 0.5f && v.position.x <= right + 0.5f) {
                top = std::min(top, v.position.y);
                bottom = std::max(bottom, v.position.y);
            }
    }
    EXPECT_NEAR(bottom - top, 32, 0.5);  // 16 rows, doubled
}
