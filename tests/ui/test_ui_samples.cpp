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
