// The render interface sees the expected operations for the fixture documents.
#include "tests/ui/ui_harness.hpp"

using namespace ui_test;

TEST_F(UiTest, RoundedOverflowUsesClipMaskAndShadowUsesBlurLayer) {
    Rml::ElementDocument* doc = Load("rounded.rml");
    ASSERT_NE(doc, nullptr);
    render.Clear();
    ASSERT_TRUE(context->Render());

    // Box shadow with blur: a layer composited back through a blur filter (sigma = blur / 2).
    ASSERT_NE(render.Find("CompileFilter", "blur=6.000000"), nullptr);
    const int push = render.IndexOf("PushLayer");
    ASSERT_GE(push, 0);
    const int composite = render.IndexOf("CompositeLayers", size_t(push));
    ASSERT_GE(composite, 0);
    EXPECT_EQ(render.ops[size_t(composite)].detail, "blend:blur");

    // Rounded overflow: the children are clipped by a clip mask set from the padding box shape.
    const int enable = render.IndexOf("EnableClipMask", 0, "on");
    ASSERT_GE(enable, 0);
    const int mask = render.IndexOf("RenderToClipMask", size_t(enable));
    ASSERT_GE(mask, 0);
    EXPECT_EQ(render.ops[size_t(mask)].detail, "set");
    // The mask geometry is the rounded padding box: more than the 4 corners of a rectangle,
    // and within the padding box (112..412 x 112..312, relative to the panel origin 100,100).
    const auto& verts = render.geometry[render.ops[size_t(mask)].handle];
    EXPECT_GT(verts.size(), 8u);
    for (const Rml::Vertex& v : verts) {
        EXPECT_GE(v.position.x, 1.99f);
        EXPECT_LE(v.position.x, 322.01f);
        EXPECT_GE(v.position.y, 1.99f);
        EXPECT_LE(v.position.y, 222.01f);
    }
    // The child's background is drawn while the mask is on, and the mask is switched off after.
    const int off = render.IndexOf("EnableClipMask", size_t(mask), "off");
    ASSERT_GT(off, mask);
    int draws_inside = 0;
    for (int i = mask; i < off; ++i) draws_inside += render.ops[size_t(i)].name == "RenderGeometry";
    EXPECT_GE(draws_inside, 2);  // red content background and its text

    // Opacity and blur of #fade: one layer composited with both filters, blur first.
    const RecordedOp* fade = nullptr;
    for (const auto& op : render.ops)
        if (op.name == "CompositeLayers" && op.filter_count == 2) fade = &op;
    ASSERT_NE(fade, nullptr);
    EXPECT_EQ(fade->detail, "blend:blur:opacity");
    EXPECT_NE(render.Find("CompileFilter", "opacity=0.500000"), nullptr);
    EXPECT_EQ(render.layers, 0);  // every pushed layer was popped
}

TEST_F(UiTest, HudGradientsUseShaders) {
    Rml::ElementDocument* doc = Load("hud.rml");
    ASSERT_NE(doc, nullptr);
    render.Clear();
    context->Render();
    const RecordedOp* lin = render.Find("CompileShader", "linear-gradient");
    ASSERT_NE(lin, nullptr);
    EXPECT_NE(render.Find("RenderShader", "linear-gradient"), nullptr);
    EXPECT_NE(render.Find("RenderShader", "radial-gradient"), nullptr);
    EXPECT_NE(render.Find("RenderShader", "conic-gradient"), nullptr);

    // 90deg over a 200 x 16 box: from the left edge to the right edge through the middle.
    const Rml::Dictionary& p = render.shader_params[lin->handle];
    const Rml::Vector2f p0 = Rml::Get(p, "p0", Rml::Vector2f(-1, -1));
    const Rml::Vector2f p1 = Rml::Get(p, "p1", Rml::Vector2f(-1, -1));
    EXPECT_NEAR(p0.x, 0, 1e-3);
    EXPECT_NEAR(p0.y, 8, 1e-3);
    EXPECT_NEAR(p1.x, 200, 1e-3);
    EXPECT_NEAR(p1.y, 8, 1e-3);
    const auto stops = Rml::Get(p, "color_stop_list", Rml::ColorStopList());
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(stops[0].color, (Rml::ColourbPremultiplied{255, 0, 0, 255}));
    EXPECT_FLOAT_EQ(stops[1].position.number, 1.f);

    // The rotated compass sets a transform and resets it afterwards.
    const int t = render.IndexOf("SetTransform", 0, "matrix");
    ASSERT_GE(t, 0);
    EXPECT_GE(render.IndexOf("SetTransform", size_t(t), "none"), t);

    // Rendering again reuses the compiled geometry and shaders.
    render.Clear();
    context->Render();
    EXPECT_EQ(render.Count("CompileGeometry"), 0);
    EXPECT_EQ(render.Count("CompileShader"), 0);
    EXPECT_EQ(render.Count("RenderShader"), 3);
}

TEST_F(UiTest, TextUsesGlyphAtlasTextureAndPremultipliedColour) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>body { font-family: DejaVu Sans; font-size: 20px; color: #ff000080; }</style></head>"
        "<body>Hello, world</body></rml>");
    ASSERT_NE(doc, nullptr);
    render.Clear();
    context->Render();
    ASSERT_GE(render.Count("GenerateTexture"), 1);
    const RecordedOp* draw = render.Find("RenderGeometry", "textured");
    ASSERT_NE(draw, nullptr);
    const auto& verts = render.geometry[draw->handle];
    // "Hello,world" has 11 visible glyphs: 4 vertices each.
    EXPECT_EQ(verts.size(), 44u);
    for (const auto& v : verts) EXPECT_EQ(v.colour, (Rml::ColourbPremultiplied{128, 0, 0, 128}));
    // Texture coordinates lie inside the atlas.
    for (const auto& v : verts) {
        EXPECT_GE(v.tex_coord.x, 0.f);
        EXPECT_LE(v.tex_coord.x, 1.f);
    }
}

TEST_F(UiTest, RectangularOverflowUsesScissorIntersection) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>"
        "#a { position: absolute; left: 10px; top: 10px; width: 100px; height: 100px; overflow: hidden; }"
        "#b { margin-left: 50px; width: 200px; height: 50px; overflow: hidden; }"
        "#c { width: 300px; height: 300px; background-color: #fff; }"
        "</style></head><body><div id='a'><div id='b'><div id='c'/></div></div></body></rml>");
    ASSERT_NE(doc, nullptr);
    render.Clear();
    context->Render();
    // The inner clip is the intersection of both padding boxes: x 60..110, y 10..60.
    bool found = false;
    for (const auto& op : render.ops)
        if (op.name == "SetScissorRegion" && op.region == Rml::Rectanglei({60, 10}, {110, 60})) found = true;
    EXPECT_TRUE(found);
    EXPECT_EQ(render.Count("EnableClipMask"), 0);
    EXPECT_EQ(render.ops.back().name, "EnableScissorRegion");
    EXPECT_EQ(render.ops.back().detail, "off");
}

// A long list in a clipped box draws only the rows that show, downwards and sideways.
TEST_F(UiTest, ChildrenOutsideTheScissorAreNotDrawn) {
    const char* boxes[] = {"#box { display: block; } .cell { height: 20px; }",
                           "#box { display: flex; } .cell { flex: none; width: 20px; height: 20px; }"};
    for (const char* layout : boxes) {
        std::string cells;
        for (int i = 0; i < 200; ++i) cells += "<div class='cell'/>";
        Rml::ElementDocument* doc = LoadText(
            std::string("<rml><head><style>"
                        "#box { position: absolute; left: 0px; top: 0px; width: 100px; height: 100px; overflow: hidden; }"
                        ".cell { background-color: #fff; }") +
            layout + "</style></head><body><div id='box'>" + cells + "</div></body></rml>");
        ASSERT_NE(doc, nullptr);
        render.Clear();
        context->Render();
        EXPECT_GE(render.Count("RenderGeometry"), 5) << layout;
        EXPECT_LE(render.Count("RenderGeometry"), 7) << layout << ": five cells show";
        doc->Close();
    }
}

TEST_F(UiTest, BorderColoursAndRadiiProduceGeometry) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>#a { width: 50px; height: 20px; border: 3px #ff0000; border-left-color: #0000ff; "
        "border-radius: 5px; background-color: #00ff00; }</style></head><body><div id='a'/></body></rml>");
    ASSERT_NE(doc, nullptr);
    render.Clear();
    context->Render();
    std::set<std::tuple<int, int, int, int>> colours;
    for (const auto& [h, verts] : render.geometry)
        for (const auto& v : verts) colours.insert({v.colour.red, v.colour.green, v.colour.blue, v.colour.alpha});
    EXPECT_TRUE(colours.count({255, 0, 0, 255}));
    EXPECT_TRUE(colours.count({0, 0, 255, 255}));
    EXPECT_TRUE(colours.count({0, 255, 0, 255}));
}

TEST_F(UiTest, HiddenDocumentsAndInvisibleElementsAreNotDrawn) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>#a { width: 10px; height: 10px; background-color: #fff; visibility: hidden; }"
        "#b { width: 10px; height: 10px; background-color: #fff; visibility: visible; }</style></head>"
        "<body><div id='a'><div id='b'/></div></body></rml>");
    ASSERT_NE(doc, nullptr);
    render.Clear();
    context->Render();
    EXPECT_EQ(render.Count("RenderGeometry"), 1);  // only #b
    doc->Hide();
    render.Clear();
    context->Render();
    EXPECT_EQ(render.Count("RenderGeometry"), 0);
}

TEST_F(UiTest, ImageDecoratorLoadsTextureRelativeToSheet) {
    files.files["/res/ui/sheet.rcss"] = "#a { width: 64px; height: 32px; decorator: image(img/icon.png); }";
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><link type='text/rcss' href='sheet.rcss'/></head><body><div id='a'/></body></rml>",
        "/res/ui/doc.rml");
    ASSERT_NE(doc, nullptr);
    render.Clear();
    context->Render();
    EXPECT_NE(render.Find("LoadTexture", "/res/ui/img/icon.png"), nullptr);
    EXPECT_NE(render.Find("RenderGeometry", "textured"), nullptr);
}

TEST_F(UiTest, AnImageIsSharedByItsDocumentsAndReleasedWithTheLast) {
    // Two documents show the same file: one load; the texture lives until the last of them goes.
    const std::string rml = "<rml><body><img src='img/icon.png'/><div style='width: 8px; height: 8px; "
                            "decorator: image(img/icon.png)'/></body></rml>";
    auto images_held = [&] {
        int n = 0;
        for (const auto& [handle, dims] : render.textures) n += dims == Rml::Vector2i{32, 16};  // the fake image size
        return n;
    };
    Rml::ElementDocument* a = LoadText(rml, "/res/ui/a.rml");
    Rml::ElementDocument* b = LoadText(rml, "/res/ui/b.rml");
    ASSERT_TRUE(a && b);
    context->Render();
    EXPECT_EQ(render.Count("LoadTexture"), 1);
    EXPECT_EQ(images_held(), 1);
    a->Close();
    context->Update();
    context->Render();
    EXPECT_EQ(images_held(), 1);
    b->Close();
    context->Update();
    EXPECT_EQ(images_held(), 0);
    // Shown again later, it is loaded again.
    LoadText(rml, "/res/ui/c.rml");
    EXPECT_EQ(render.Count("LoadTexture"), 2);
    EXPECT_EQ(images_held(), 1);
}

TEST_F(UiTest, BackdropFilterTransformAndFilterChain) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>"
        "#glass { position: absolute; left: 10px; top: 10px; width: 100px; height: 50px; backdrop-filter: blur(5px); }"
        "#moved { position: absolute; left: 200px; top: 10px; width: 40px; height: 40px; background-color: #fff;"
        "  transform: translate(10px, 50%) scale(2); }"
        "#chain { width: 20px; height: 20px; background-color: #fff;"
        "  filter: drop-shadow(2px 3px 4px #ff000080) grayscale(50%) hue-rotate(90deg) brightness(1.5) sepia(1) invert(0.2) contrast(2) saturate(0.3); }"
        "#chain > p { position: absolute; left: 900px; top: 600px; width: 10px; height: 10px; background-color: #fff; }"
        "</style></head><body><div id='glass'/><div id='moved'/><div id='chain'><p/></div></body></rml>");
    ASSERT_NE(doc, nullptr);
    render.Clear();
    context->Render();
    // Backdrop: the layer below is copied into a new layer through the filter, then written back.
    const int c1 = render.IndexOf("CompositeLayers", 0, "replace:blur");
    ASSERT_GT(c1, 0);
    EXPECT_EQ(render.ops[size_t(c1) - 1].name, "PushLayer");
    EXPECT_EQ(render.ops[size_t(c1) + 1].name, "CompositeLayers");
    EXPECT_EQ(render.ops[size_t(c1) + 1].detail, "replace");
    // The transform: scale about the centre after the translation.
    ASSERT_NE(render.Find("SetTransform", "matrix"), nullptr);
    // Filter chain in the order written.
    const RecordedOp* chain = nullptr;
    for (const auto& op : render.ops)
        if (op.name == "CompositeLayers" && op.filter_count == 8) chain = &op;
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->detail, "blend:drop-shadow:grayscale:hue-rotate:brightness:sepia:invert:contrast:saturate");
    // The filter window covers the absolutely positioned descendant far outside the element.
    bool window = false;
    for (const auto& op : render.ops)
        if (op.name == "SetScissorRegion" && op.region.Right() >= 910 && op.region.Bottom() >= 610) window = true;
    EXPECT_TRUE(window);
    EXPECT_EQ(render.layers, 0);
}

TEST_F(UiTest, ShadowRadiiAndFitCases) {
    // Unblurred shadow is plain geometry below the background; repeating gradients set the flag.
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>"
        "#a { width: 50px; height: 50px; box-shadow: 5px 5px #000, inset 1px 1px #fff; background-color: #00f;"
        "  decorator: repeating-linear-gradient(to bottom right, #f00, #0f0 10px), image(missing.png contain); }"
        "</style></head><body><div id='a'/></body></rml>");
    ASSERT_NE(doc, nullptr);
    render.Clear();
    context->Render();
    EXPECT_EQ(render.Count("PushLayer"), 0);
    const RecordedOp* shader = render.Find("CompileShader", "linear-gradient");
    ASSERT_NE(shader, nullptr);
    EXPECT_TRUE(Rml::Get(render.shader_params[shader->handle], "repeating", false));
    // 10px of a 50 x 50 diagonal gradient line (length 70.7) is about 0.14.
    const auto stops = Rml::Get(render.shader_params[shader->handle], "color_stop_list", Rml::ColorStopList());
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_NEAR(stops[1].position.number, 10 / 70.7107f, 1e-3);
    EXPECT_TRUE(system.Logged("Could not load image"));
}

TEST_F(UiTest, MeshUtilitiesQuad) {
    Rml::Mesh mesh;
    Rml::MeshUtilities::GenerateQuad(mesh, {-1, -1}, {2, 2}, {0, 0, 0, 255});
    ASSERT_EQ(mesh.vertices.size(), 4u);
    EXPECT_EQ(mesh.indices, (std::vector<int>{0, 1, 2, 0, 2, 3}));
    EXPECT_FLOAT_EQ(mesh.vertices[2].position.x, 1);
    EXPECT_FLOAT_EQ(mesh.vertices[2].tex_coord.y, 1);
}

TEST_F(UiTest, InsetShadowIsClippedToThePaddingBox) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>"
        "#a { position: absolute; left: 10px; top: 20px; width: 50px; height: 40px; border: 2px #fff;"
        "  box-shadow: inset 3px 3px 4px #000; }"
        "#b { position: absolute; left: 100px; top: 20px; width: 50px; height: 40px; border-radius: 8px;"
        "  box-shadow: inset 0 0 0 5px #f00; }"
        "</style></head><body><div id='a'/><div id='b'/></body></rml>");
    ASSERT_NE(doc, nullptr);
    render.Clear();
    context->Render();
    // #a: a scissor on the padding box (12..62 x 22..62), the shadow blurred through a layer inside it.
    const int scissor = [&] {
        for (size_t i = 0; i < render.ops.size(); ++i)
            if (render.ops[i].name == "SetScissorRegion" && render.ops[i].region == Rml::Rectanglei({12, 22}, {62, 62})) return int(i);
        return -1;
    }();
    ASSERT_GE(scissor, 0);
    const int layer = render.IndexOf("PushLayer", size_t(scissor));
    ASSERT_GT(layer, scissor);
    EXPECT_EQ(render.ops[size_t(render.IndexOf("CompositeLayers", size_t(layer)))].detail, "blend:blur");
    // #b: rounded, so the spread ring is clipped by a clip mask.
    const int mask = render.IndexOf("RenderToClipMask", 0, "set");
    ASSERT_GE(mask, 0);
    EXPECT_GT(render.IndexOf("EnableClipMask", size_t(mask), "off"), mask);
    EXPECT_EQ(render.layers, 0);
}

TEST_F(UiTest, ZIndexOrdersPositionedDescendantsWithinTheStackingContext) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>"
        "div { height: 20px; }"
        "#r1 { background-color: #ff0000; }"
        "#tip { position: absolute; left: 5px; top: 10px; width: 30px; z-index: 5; background-color: #00ff00; }"
        "#r2 { background-color: #0000ff; }"
        "#neg { position: relative; z-index: -1; background-color: #ffff00; }"
        "#clipper { overflow: hidden; width: 50px; height: 50px; }"
        "#wide { position: relative; z-index: 1; width: 100px; height: 100px; background-color: #00ffff; }"
        "#lift { z-index: 2; background-color: #ff00ff; }"  // not positioned: ordered all the same
        "</style></head><body>"
        "<div id='lift'/><div id='r1'><div id='tip'/></div><div id='r2'/><div id='neg'/>"
        "<div id='clipper'><div id='wide'/></div></body></rml>");
    ASSERT_NE(doc, nullptr);
    render.Clear();
    context->Render();
    auto colour_of = [&](uintptr_t h) {
        const auto& v = render.geometry[h];
        return v.empty() ? std::string("?") : std::to_string(v[0].colour.red) + "," + std::to_string(v[0].colour.green) + "," + std::to_string(v[0].colour.blue);
    };
    std::vector<std::string> order;
    int wide_draw = -1;
    for (size_t i = 0; i < render.ops.size(); ++i) {
        if (render.ops[i].name != "RenderGeometry") continue;
        order.push_back(colour_of(render.ops[i].handle));
        if (order.back() == "0,255,255") wide_draw = int(i);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"255,255,0", "255,0,0", "0,0,255", "0,255,255", "255,0,255", "0,255,0"}));
    // The hoisted #wide keeps the clip of #clipper (20..70 below #lift: 0..50 x 80..130).
    ASSERT_GE(wide_draw, 0);
    const RecordedOp* scissor = nullptr;
    for (int i = wide_draw; i >= 0 && !scissor; --i)
        if (render.ops[size_t(i)].name == "SetScissorRegion") scissor = &render.ops[size_t(i)];
    ASSERT_NE(scissor, nullptr);
    EXPECT_EQ(scissor->region, Rml::Rectanglei({0, 80}, {50, 130}));
}

TEST_F(UiTest, FixedBoxEscapesAncestorClips) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>"
        "#clip { width: 50px; height: 50px; overflow: hidden; }"
        "#fixed { position: fixed; left: 300px; top: 300px; width: 10px; height: 10px; background-color: #00ff00; }"
        "</style></head><body><div id='clip'><div><div id='fixed'/></div></div></body></rml>");
    ASSERT_NE(doc, nullptr);
    render.Clear();
    context->Render();
    int draw = -1;
    for (size_t i = 0; i < render.ops.size(); ++i)
        if (render.ops[i].name == "RenderGeometry") draw = int(i);
    ASSERT_GE(draw, 0);
    // No scissor is in force when the fixed box is drawn.
    for (int i = draw; i >= 0; --i) {
        if (render.ops[size_t(i)].name == "SetScissorRegion") FAIL() << "clipped by an ancestor";
        if (render.ops[size_t(i)].name == "EnableScissorRegion") {
            EXPECT_EQ(render.ops[size_t(i)].detail, "off");
            break;
        }
    }
}

TEST_F(UiTest, ImageElementsTakeTheImageSize) {
    // The recording renderer loads every image as 32 x 16.
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>#b { height: 32px; } #c { width: 8px; display: block; }</style></head><body>"
        "<img id='a' src='icons/a.png'/><img id='b' src='icons/a.png'/><img id='d' src='x.png' width='10' height='12'/>"
        "<img id='c' src='icons/a.png'/></body></rml>",
        "/res/ui/doc.rml");
    ASSERT_NE(doc, nullptr);
    const struct { const char* id; float x, w, h; } cases[] = {{"a", 0, 32, 16}, {"b", 32, 64, 32}, {"d", 96, 10, 12}};
    for (const auto& c : cases) {
        Rml::Element* e = doc->GetElementById(c.id);
        EXPECT_NEAR(e->GetAbsoluteOffset().x, c.x, 0.01) << c.id;
        EXPECT_NEAR(e->GetBoxSize().x, c.w, 0.01) << c.id;
        EXPECT_NEAR(e->GetBoxSize().y, c.h, 0.01) << c.id;
    }
    EXPECT_NEAR(doc->GetElementById("c")->GetBoxSize().y, 4, 0.01);
    render.Clear();
    context->Render();
    EXPECT_EQ(render.Count("LoadTexture"), 0);  // loaded once, at layout
    int textured = 0;
    for (const auto& op : render.ops) textured += op.name == "RenderGeometry" && op.detail == "textured";
    EXPECT_EQ(textured, 4);
}

// An absolutely positioned box is clipped only by overflow ancestors on its containing-block
// chain: a tooltip that leaves a scrolling list stays visible, one placed inside it does not.
TEST_F(UiTest, AbsoluteBoxEscapesClipsOutsideItsContainingBlock) {
    const struct { const char* list_style; bool clipped; } cases[] = {
        {"", false},                      // containing block #wrap is outside the list
        {"position: relative;", true},    // the list itself is the containing block
    };
    for (const auto& c : cases) {
        Rml::ElementDocument* doc = LoadText(
            std::string("<rml><head><style>"
                        "#wrap { position: relative; width: 400px; height: 400px; }"
                        "#list { width: 50px; height: 50px; overflow: auto; ") + c.list_style + "}"
            "#tip { position: absolute; left: 200px; top: 200px; width: 10px; height: 10px; background-color: #00ff00; }"
            "</style></head><body><div id='wrap'><div id='list'><div><div id='tip'/></div></div></div></body></rml>");
        ASSERT_NE(doc, nullptr);
        render.Clear();
        context->Render();
        int draw = -1;
        for (size_t i = 0; i < render.ops.size(); ++i)
            if (render.ops[i].name == "RenderGeometry") draw = int(i);
        ASSERT_GE(draw, 0);
        bool scissored = false;
        for (int i = draw; i >= 0; --i) {
            const RecordedOp& op = render.ops[size_t(i)];
            if (op.name == "SetScissorRegion") { scissored = true; break; }
            if (op.name == "EnableScissorRegion") { scissored = op.detail == "on"; break; }
        }
        EXPECT_EQ(scissored, c.clipped) << c.list_style;
        // The pointer finds the tooltip where it is drawn when it is not clipped.
        Rml::Element* hit = context->GetElementAtPoint({205, 205});
        EXPECT_EQ(hit && hit->GetId() == "tip", !c.clipped) << c.list_style;
        context->UnloadDocument(doc);
        context->Update();
    }
}

// Only what intersects a scroll area's clip is drawn: a long chat log costs its visible lines.
// A long scroll area draws the lines in view, also when each line holds an inline element (a
// chat line with a coloured name).
TEST_F(UiTest, ScrollAreaDrawsOnlyVisibleLines) {
    const struct { const char* line; int draws_per_line; } kinds[] = {
        {"<div class='l'>line N</div>", 2},
        {"<div class='l'><span class='n'>name</span> line N</div>", 3},
    };
    for (const auto& kind : kinds) {
        std::string rml = "<rml><head><style>body { font-family: DejaVu Sans; font-size: 14px; }"
                          "#log { display: block; width: 300px; height: 360px; overflow-y: auto; }"
                          ".l { display: block; height: 20px; background-color: #10101080; } .n { color: #8cf; }"
                          "</style></head><body><div id='log'>";
        for (int i = 0; i < 2000; ++i) {
            std::string line = kind.line;
            line.replace(line.find('N'), 1, std::to_string(i));
            rml += line;
        }
        rml += "</div></body></rml>";
        Rml::ElementDocument* doc = LoadText(rml);
        ASSERT_NE(doc, nullptr);
        Rml::Element* log = doc->GetElementById("log");
        for (float top : {0.f, 20000.f, 1e9f}) {
            log->SetScrollTop(top);
            context->Update();
            render.Clear();
            context->Render();
            // 18 lines visible (19 when cut), each a background and its text draws.
            EXPECT_LE(render.Count("RenderGeometry"), kind.draws_per_line * 20 + 2) << kind.line << " " << top;
            EXPECT_GE(render.Count("RenderGeometry"), kind.draws_per_line * 18) << kind.line << " " << top;
        }
        context->UnloadDocument(doc);
        context->Update();
    }
}

// Glyphs are rasterised on first use: a large size costs the glyphs it shows, not a whole
// character set, so the shared atlas keeps room for later text.
TEST_F(UiTest, LargeTextRasterisesOnlyItsGlyphs) {
    Rml::ElementDocument* doc = LoadText(
        "<rml><head><style>body { font-family: DejaVu Sans; } #big { font-size: 300px; }</style></head>"
        "<body><div id='big'>Hi</div><div id='small'>small text stays visible</div></body></rml>");
    ASSERT_NE(doc, nullptr);
    render.Clear();
    context->Render();
    EXPECT_LE(render.Count("GenerateTexture"), 3);  // one page for the 300px pair, one for the small text
    EXPECT_FALSE(system.Logged("Glyph atlases are full"));
}

// Rows of a long flow that grew or shrank above and inside the view: the frame draws the same rows
// as a fresh load of the final state, both in a scroll area and against the viewport.
TEST_F(UiTest, LongFlowDrawsTheRowsInViewAfterHeightChanges) {
    const char* wraps[] = {"#wrap { display: block; width: 300px; height: 300px; overflow-y: auto; }",
                           "#wrap { display: block; width: 300px; }"};
    for (const char* wrap : wraps) {
        auto make = [&](const std::set<int>& big) {
            std::string rml = std::string("<rml><head><style>") + wrap +
                              ".r { display: block; height: 10px; background-color: #ff0000; }"
                              ".r.big { height: 35px; } .r.sp { margin-top: 4px; }"
                              "</style></head><body><div id='wrap'>";
            for (int i = 0; i < 400; ++i)
                rml += std::string("<div class='r") + (big.count(i) ? " big" : "") + "' id='r" + std::to_string(i) + "'/>";
            return rml + "</div></body></rml>";
        };
        const std::set<int> big = {3, 40, 41, 60, 75, 90};
        Rml::ElementDocument* doc = LoadText(make({}));
        ASSERT_NE(doc, nullptr);
        doc->GetElementById("wrap")->SetScrollTop(400);
        context->Render();
        for (int i : big) {
            doc->GetElementById("r" + std::to_string(i))->SetClass("big", true);
            context->Render();
        }
        render.Clear();
        context->Render();
        const int drawn = render.Count("RenderGeometry");
        const float scroll = doc->GetElementById("wrap")->GetScrollTop();
        doc->Hide();
        Rml::ElementDocument* fresh = LoadText(make(big));
        ASSERT_NE(fresh, nullptr);
        fresh->GetElementById("wrap")->SetScrollTop(400);
        render.Clear();
        context->Render();
        EXPECT_EQ(drawn, render.Count("RenderGeometry")) << wrap;
        EXPECT_GT(drawn, 8) << wrap;
        EXPECT_LT(drawn, 80) << wrap;
        EXPECT_FLOAT_EQ(scroll, fresh->GetElementById("wrap")->GetScrollTop()) << wrap;
        context->UnloadDocument(doc);
        context->UnloadDocument(fresh);
        context->Update();
    }
}

// Font sizes that are no longer drawn give their atlas pages back: when many sizes filled the
// atlases, a new size still gets its glyphs (text never silently disappears), and a size idle
// for a while is released and rasterised again when it returns.
TEST_F(UiTest, UnusedFontSizesAreEvicted) {
    auto textured = [&] {
        int n = 0;
        for (const auto& op : render.ops) n += op.name == "RenderGeometry" && op.detail == "textured";
        return n;
    };
    // Each size is a page of its own: 80 sizes are more than the atlases hold at once.
    for (int size = 100; size < 180; ++size) {
        Rml::ElementDocument* doc = LoadText("<rml><head><style>body { font-family: DejaVu Sans; font-size: " +
                                             std::to_string(size) + "px; }</style></head><body>Wg</body></rml>");
        ASSERT_NE(doc, nullptr);
        render.Clear();
        context->Render();
        EXPECT_GE(textured(), 1) << size;
        context->UnloadDocument(doc);
        context->Update();
    }
    EXPECT_FALSE(system.Logged("Glyph atlases are full"));

    Rml::ElementDocument* doc = LoadText("<rml><head><style>body { font-family: DejaVu Sans; font-size: 40px; }"
                                         "</style></head><body>idle</body></rml>");
    ASSERT_NE(doc, nullptr);
    context->Render();
    doc->Hide();
    render.Clear();
    for (int i = 0; i < 700; ++i) context->Render();
    EXPECT_GE(render.Count("ReleaseTexture"), 1);  // the idle size's page went away
    doc->Show();
    render.Clear();
    context->Render();
    EXPECT_GE(render.Count("GenerateTexture"), 1);
    EXPECT_GE(textured(), 1);
}

// The window a layer is pushed under (the last scissor set before it) for an element with opacity
// and a transform: its transformed ink, on a 16-pixel grid, not the whole viewport.
TEST_F(UiTest, LayerOfATransformedElementCoversItsInk) {
    struct Case {
        const char* what;
        const char* style;  // of #e, 60 x 20 at (100, 100), opacity 0.5
        const char* inner;
        Rml::Rectanglei ink;  // what the window must hold
        bool whole;           // the whole viewport
    };
    const Case cases[] = {
        // Turned a quarter about its centre (130, 110): 20 x 60.
        {"rotated", "transform: rotate(90deg);", "", Rml::Rectanglei({120, 80}, {140, 140}), false},
        {"scaled and moved", "transform: translate(200px, 50px) scale(2);", "", Rml::Rectanglei({270, 140}, {390, 180}), false},
        // A blur of 4 px reaches 12 px (three sigma) on the screen beyond the turned box.
        {"blurred", "transform: rotate(90deg); filter: blur(4px);", "", Rml::Rectanglei({108, 68}, {152, 152}), false},
        // A child's shadow (4 px right, 18 px blur: 31 px) reaches beyond the box before the turn.
        {"a child's shadow", "transform: rotate(90deg);",
         "<p style='position: absolute; left: 0; top: 0; width: 60px; height: 20px; box-shadow: 4px 0 18px #000;'/>",
         Rml::Rectanglei({89, 49}, {171, 171}), false},
        {"a turned child", "transform: rotate(10deg);", "<p style='width: 10px; height: 10px; transform: rotate(45deg);'/>",
         Rml::Rectanglei(), true},
        {"corners beyond the floats", "transform: scale(1000000000);", "", Rml::Rectanglei(), true},
    };
    for (const Case& c : cases) {
        std::string rml = std::string("<rml><head><style>#e { position: absolute; left: 100px; top: 100px; width: 60px; "
                                      "height: 20px; background-color: #fff; opacity: 0.5; ") +
                          c.style + " }</style></head><body>";
        // Nested scales of 1e9 put the corners past the largest float.
        const bool nested = std::string(c.what) == "corners beyond the floats";
        if (nested)
            for (int i = 0; i < 4; ++i) rml += "<div style='transform: scale(1000000000);'>";
        rml += std::string("<div id='e'>") + c.inner + "</div>";
        if (nested)
            for (int i = 0; i < 4; ++i) rml += "</div>";
        Rml::ElementDocument* doc = LoadText(rml + "</body></rml>");
        ASSERT_NE(doc, nullptr) << c.what;
        render.Clear();
        context->Render();
        const int push = render.IndexOf("PushLayer");
        ASSERT_GE(push, 0) << c.what;
        Rml::Rectanglei window = Rml::Rectanglei::MakeInvalid();
        for (int i = push; i >= 0; --i)
            if (render.ops[size_t(i)].name == "SetScissorRegion") {
                window = render.ops[size_t(i)].region;
                break;
            }
        ASSERT_TRUE(window.Valid()) << c.what;
        if (c.whole) {
            EXPECT_EQ(window, Rml::Rectanglei({0, 0}, {1280, 720})) << c.what;
        } else {
            EXPECT_LE(window.Left(), c.ink.Left()) << c.what;
            EXPECT_LE(window.Top(), c.ink.Top()) << c.what;
            EXPECT_GE(window.Right(), c.ink.Right()) << c.what;
            EXPECT_GE(window.Bottom(), c.ink.Bottom()) << c.what;
            // No more than the grid and the anti-aliased edge add.
            EXPECT_GE(window.Left(), c.ink.Left() - 18) << c.what;
            EXPECT_GE(window.Top(), c.ink.Top() - 18) << c.what;
            EXPECT_LE(window.Right(), c.ink.Right() + 18) << c.what;
            EXPECT_LE(window.Bottom(), c.ink.Bottom() + 18) << c.what;
            EXPECT_EQ(window.Left() % 16 + window.Top() % 16, 0) << c.what;
        }
        EXPECT_EQ(render.layers, 0);
        context->UnloadDocument(doc);
        context->Update();
    }
}

// A text node draws at most kMaxTextQuads glyph quads, the copies of its font effects included:
// the effects are left out first, then the glyphs past the bound.
TEST_F(UiTest, TextGeometryStopsAtItsQuadBound) {
    const size_t bound = Rml::Detail::kMaxTextQuads;
    const struct Case {
        size_t glyphs;
        const char* effect;
        size_t quads;       // drawn
        const char* logged; // nullptr: nothing
    } cases[] = {
        {bound, "none", bound, nullptr},
        {bound + 1, "none", bound, "only its first"},
        {bound / 9, "outline(1px)", bound / 9 * 9, nullptr},  // 8 copies and the glyph itself
        {bound / 9 + 1, "outline(1px)", bound / 9 + 1, "drawn without its font effects"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.glyphs) + " " + c.effect);
        system.messages.clear();
        Rml::ElementDocument* doc = LoadText(
            "<rml><head><style>body { font-family: DejaVu Sans; font-effect: " + std::string(c.effect) +
                "; }</style></head><body>" + std::string(c.glyphs, 'x') + "</body></rml>",
            "/mem/text" + std::to_string(c.glyphs) + c.effect + ".rml");
        ASSERT_NE(doc, nullptr);
        render.Clear();
        context->Render();
        size_t vertices = 0;
        for (const auto& op : render.ops)
            if (op.name == "RenderGeometry" && op.detail == "textured") vertices += render.geometry[op.handle].size();
        EXPECT_EQ(vertices, 4 * c.quads);
        if (c.logged) EXPECT_TRUE(system.Logged(c.logged));
        else EXPECT_FALSE(system.Logged("glyph quads"));
        doc->Close();
        context->Update();
    }
}
