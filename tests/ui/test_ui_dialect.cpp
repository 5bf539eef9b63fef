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
