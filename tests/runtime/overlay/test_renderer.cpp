// The overlay renderer on the software GPU: pixels of geometry, scissor, clip mask, layers, filters
// and gradients; texture limits and descriptor exhaustion; frame pacing; construction failures.

#include <cstring>
#include <atomic>
#include <cmath>
#include <thread>

#include "tests/runtime/overlay/renderer_harness.hpp"

using namespace render_test;
using VekMP::Gpu::FailPoint;

namespace {
const Rml::ColourbPremultiplied kWhite{255, 255, 255, 255};
const Rml::ColourbPremultiplied kBlue{0, 0, 255, 255};
const Rml::ColourbPremultiplied kHalfRed{128, 0, 0, 128};

Rml::ColorStopList Stops(std::initializer_list<std::pair<Rml::ColourbPremultiplied, float>> list) {
    Rml::ColorStopList out;
    for (const auto& [c, p] : list) out.push_back({c, {p, Rml::Unit::NUMBER}});
    return out;
}
}  // namespace

TEST_F(RendererTest, PremultipliedColourIsBlendedAndPresented) {
    Frame([&] {
        DrawQuad(10, 10, 20, 10, kHalfRed);  // alone
        DrawQuad(40, 10, 10, 10, kBlue);
        // Released before it is drawn: still drawable in this frame.
        const auto g = Quad(40, 10, 10, 10, kHalfRed);
        r->ReleaseGeometry(g);
        r->RenderGeometry(g, {0, 0}, 0);
    });
    EXPECT_TRUE(At(15, 15).near({128, 0, 0, 128})) << At(15, 15);
    EXPECT_TRUE(At(45, 15).near({128, 0, 127, 255})) << At(45, 15);
    EXPECT_TRUE(At(5, 5).near({0, 0, 0, 0})) << "untouched pixels stay transparent";
    EXPECT_EQ(Covered(), 20 * 10 + 10 * 10) << "integer quads cover exactly their pixels";
}

TEST_F(RendererTest, SharedEdgesAreCoveredOnce) {
    // Half-transparent shapes: a pixel drawn twice would come out at (192, 0, 0, 192).
    Frame([&] {
        DrawQuad(10.5f, 10.25f, 7.5f, 5.5f, kHalfRed);  // centres x 10.5 .. 17.5, y 10.5 .. 15.5
        Rml::Mesh fan;  // six triangles around a centre off the pixel grid
        const Rml::Vector2f c(40.3f, 30.7f);
        fan.vertices.push_back({c, kHalfRed, {0, 0}});
        for (int i = 0; i < 6; ++i) {
            const float a = float(i) * 3.14159265f / 3;
            fan.vertices.push_back({{c.x + 9.f * std::cos(a), c.y + 9.f * std::sin(a)}, kHalfRed, {0, 0}});
        }
        for (int i = 0; i < 6; ++i) {
            fan.indices.push_back(0);
            fan.indices.push_back(1 + i);
            fan.indices.push_back(1 + (i + 1) % 6);
        }
        const auto g = r->CompileGeometry(fan.vertices, fan.indices);
        r->RenderGeometry(g, {0, 0}, 0);
        r->ReleaseGeometry(g);
    });
    int quad = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const Px p = At(x, y);
            ASSERT_TRUE(p.a == 0 || p.near(Px{128, 0, 0, 128})) << x << "," << y << " " << p;
            quad += x < 30 && p.a != 0;
        }
    EXPECT_EQ(quad, 8 * 6);
}

TEST_F(RendererTest, ScissorRegions) {
    struct Case {
        const char* name;
        std::function<void(TestRenderer&)> set;
        int covered;
    };
    const Case cases[] = {
        {"enable alone does not clip", [](TestRenderer& r) { r.EnableScissorRegion(true); }, kW * kH},
        {"clamped to the viewport", [](TestRenderer& r) { r.SetScissorRegion({{-10, -10}, {10, 5}}); }, 10 * 5},
        {"clamped at the far edges", [](TestRenderer& r) { r.SetScissorRegion({{50, 40}, {80, 70}}); }, 14 * 8},
        {"right < left switches it off",
         [](TestRenderer& r) {
             r.SetScissorRegion({{0, 0}, {8, 8}});
             r.SetScissorRegion({{20, 0}, {10, 8}});
         },
         kW * kH},
        {"disable, then the same region clips again",
         [](TestRenderer& r) {
             r.SetScissorRegion({{0, 0}, {8, 8}});
             r.EnableScissorRegion(false);
             r.SetScissorRegion({{0, 0}, {8, 8}});
         },
         64},
        {"flipped region counts from the bottom",
         [](TestRenderer& r) { r.state().set_scissor({{0, 0}, {kW, 5}}, true); }, kW * 5},
    };
    for (const Case& c : cases) {
        Frame([&] {
            c.set(*r);
            DrawQuad(0, 0, kW, kH, kWhite);
        });
        EXPECT_EQ(Covered(), c.covered) << c.name;
    }
    // The flipped region (the last case) lies at the bottom rows.
    EXPECT_EQ(At(0, kH - 1).a, 255);
    EXPECT_EQ(At(0, kH - 6).a, 0);
}

TEST_F(RendererTest, ClipMaskOperations) {
    using Op = Rml::ClipMaskOperation;
    struct Shape {
        Op op;
        float x, y;
    };
    struct Case {
        const char* name;
        std::vector<Shape> shapes;  // 20 x 20 squares
        int covered;
        bool disable_after;
        enum { Plain, Textured, Layer } draw = Plain;  // the draw under the mask
    };
    std::vector<Rml::byte> white(2 * 2 * 4, 255);
    const auto texture = r->GenerateTexture(white, {2, 2});
    ASSERT_NE(texture, 0u);
    const Case cases[] = {
        {"set", {{Op::Set, 10, 10}}, 400, true},
        {"set-inverse", {{Op::SetInverse, 10, 10}}, kW * kH - 400, true},
        {"intersect", {{Op::Set, 10, 10}, {Op::Intersect, 20, 20}}, 100, true},
        {"intersect twice", {{Op::Set, 10, 10}, {Op::Intersect, 20, 20}, {Op::Intersect, 25, 25}}, 25, true},
        // The mask stays enabled (stencil reference 1) up to the end of the frame: the final
        // composite must still show the layer.
        {"enabled at present", {{Op::Set, 10, 10}}, 400, false},
        {"textured", {{Op::Set, 10, 10}}, 400, true, Case::Textured},
        {"a layer composited", {{Op::Set, 10, 10}}, 400, true, Case::Layer},
    };
    for (const Case& c : cases) {
        Frame([&] {
            // A layer is drawn before the mask: only its composite can be clipped.
            const auto layer = c.draw == Case::Layer ? r->PushLayer() : 0;
            if (c.draw == Case::Layer) DrawQuad(0, 0, kW, kH, kBlue);
            r->EnableClipMask(true);
            for (const Shape& s : c.shapes) {
                const auto g = Quad(s.x, s.y, 20, 20, kWhite);
                r->RenderToClipMask(s.op, g, {0, 0});
                r->ReleaseGeometry(g);
            }
            if (c.draw == Case::Layer) {
                r->CompositeLayers(layer, 0, Rml::BlendMode::Blend, {});
                r->PopLayer();
            } else {
                DrawQuad(0, 0, kW, kH, kBlue, c.draw == Case::Textured ? texture : 0);
            }
            if (c.disable_after) r->EnableClipMask(false);
        });
        EXPECT_EQ(Covered(), c.covered) << c.name;
    }
    r->ReleaseTexture(texture);
    // Set, draw, set-inverse, draw: together they cover everything once.
    Frame([&] {
        r->EnableClipMask(true);
        const auto g = Quad(10, 10, 20, 20, kWhite);
        r->RenderToClipMask(Op::Set, g, {0, 0});
        DrawQuad(0, 0, kW, kH, kHalfRed);
        r->RenderToClipMask(Op::SetInverse, g, {0, 0});
        DrawQuad(0, 0, kW, kH, kHalfRed);
        r->ReleaseGeometry(g);
        r->EnableClipMask(false);
    });
    EXPECT_EQ(Covered(), kW * kH);
    EXPECT_TRUE(At(15, 15).near({128, 0, 0, 128}));
    EXPECT_TRUE(At(50, 40).near({128, 0, 0, 128}));
}

TEST_F(RendererTest, Gradients) {
    const auto red = Rml::ColourbPremultiplied{255, 0, 0, 255}, green = Rml::ColourbPremultiplied{0, 255, 0, 255};
    auto draw = [&](const char* name, Rml::Dictionary params) {
        const auto shader = r->CompileShader(name, params);
        ASSERT_NE(shader, 0u) << name;
        Frame([&] {
            const auto g = Quad(0, 0, 40, 40, kWhite, {0, 0}, {40, 40});
            r->RenderShader(shader, g, {0, 0}, 0);
            r->ReleaseGeometry(g);
        });
        r->ReleaseShader(shader);
    };
    draw("linear-gradient", {{"p0", Rml::Vector2f(0, 0)}, {"p1", Rml::Vector2f(40, 0)},
                             {"color_stop_list", Stops({{red, 0.f}, {kBlue, 1.f}})}});
    EXPECT_TRUE(At(19, 5).near({132, 0, 123, 255}, 2)) << At(19, 5);  // t = 0.4875, smoothstep 0.481
    EXPECT_TRUE(At(0, 5).near({255, 0, 0, 255}, 2)) << At(0, 5);
    EXPECT_TRUE(At(39, 5).near({0, 0, 255, 255}, 2)) << At(39, 5);

    draw("radial-gradient", {{"center", Rml::Vector2f(20, 20)}, {"radius", Rml::Vector2f(10, 10)},
                             {"color_stop_list", Stops({{red, 0.f}, {kBlue, 1.f}})}});
    EXPECT_TRUE(At(20, 20).near({251, 0, 4, 255}, 2)) << At(20, 20);
    EXPECT_TRUE(At(35, 20).near({0, 0, 255, 255}, 1)) << "beyond the radius";

    draw("conic-gradient", {{"center", Rml::Vector2f(20, 20)}, {"angle", 0.f},
                            {"color_stop_list", Stops({{red, 0.f}, {green, 0.5f}, {kBlue, 1.f}})}});
    EXPECT_TRUE(At(20, 35).near({0, 255, 0, 255}, 12)) << "below the centre: t = 0.5, " << At(20, 35);
    EXPECT_TRUE(At(35, 20).near({128, 128, 0, 255}, 12)) << "right: t = 0.25, " << At(35, 20);

    // More than 16 stops: the first 16 are kept.
    Rml::ColorStopList many;
    for (int i = 0; i < 20; ++i) many.push_back({i < 16 ? red : kBlue, {float(i) / 19, Rml::Unit::NUMBER}});
    draw("linear-gradient", {{"p0", Rml::Vector2f(0, 0)}, {"p1", Rml::Vector2f(40, 0)}, {"color_stop_list", many}});
    EXPECT_TRUE(At(39, 5).near({255, 0, 0, 255}, 1)) << At(39, 5);
    // Stops past the sixteenth neither draw nor spill over the positions of the first ones: red up
    // to the first stop at 0.5, blue past the sixteenth; the transparent stops after it unused.
    many = Stops({{red, 0.5f}});
    for (int i = 1; i < 16; ++i) many.push_back({kBlue, {0.5f + float(i) / 32, Rml::Unit::NUMBER}});
    for (int i = 16; i < 20; ++i) many.push_back({Rml::ColourbPremultiplied{0, 0, 0, 0}, {1.f, Rml::Unit::NUMBER}});
    draw("linear-gradient", {{"p0", Rml::Vector2f(0, 0)}, {"p1", Rml::Vector2f(40, 0)}, {"color_stop_list", many}});
    EXPECT_TRUE(At(4, 5).near({255, 0, 0, 255}, 1)) << At(4, 5);
    EXPECT_TRUE(At(39, 5).near({0, 0, 255, 255}, 1)) << At(39, 5);

    // Repeating: past the last stop the stops start again (x = 30 is t = 0.75, repeated 0.25).
    draw("linear-gradient", {{"p0", Rml::Vector2f(0, 0)}, {"p1", Rml::Vector2f(40, 0)}, {"repeating", true},
                             {"color_stop_list", Stops({{red, 0.f}, {kBlue, 0.5f}})}});
    EXPECT_TRUE(At(30, 5).near({128, 0, 128, 255}, 12)) << At(30, 5);

    EXPECT_EQ(r->CompileShader("shader", {{"value", Rml::String("plasma")}}), 0u);
    EXPECT_TRUE(system.Logged("Unsupported shader type 'shader'."));
}

// Gradients and the creation shader are drawn whole while a clip mask is in force.
TEST_F(RendererTest, RenderShadersAreNotClippedByTheMask) {
    const auto red = Rml::ColourbPremultiplied{255, 0, 0, 255};
    const std::pair<const char*, Rml::Dictionary> shaders[] = {
        {"linear-gradient", {{"p0", Rml::Vector2f(0, 0)}, {"p1", Rml::Vector2f(float(kW), 0)},
                             {"color_stop_list", Stops({{red, 0.f}, {kBlue, 1.f}})}}},
        {"shader", {{"value", Rml::String("creation")}, {"dimensions", Rml::Vector2f(float(kW), float(kH))}}},
    };
    for (const auto& entry : shaders) {
        const char* name = entry.first;
        const auto shader = r->CompileShader(name, entry.second);
        ASSERT_NE(shader, 0u) << name;
        Frame([&] {
            r->EnableClipMask(true);
            const auto mask = Quad(10, 10, 20, 20, kWhite);
            r->RenderToClipMask(Rml::ClipMaskOperation::Set, mask, {0, 0});
            r->ReleaseGeometry(mask);
            const Rml::Vector2f uv1 = std::string(name) == "shader" ? Rml::Vector2f(1, 1) : Rml::Vector2f(float(kW), float(kH));
            const auto g = Quad(0, 0, float(kW), float(kH), kWhite, {0, 0}, uv1);
            r->RenderShader(shader, g, {0, 0}, 0);
            r->ReleaseGeometry(g);
            r->EnableClipMask(false);
        });
        r->ReleaseShader(shader);
        EXPECT_EQ(Covered(), kW * kH) << name;
    }
}

// A layer composited with blend mode replace overwrites what lies below it; with blend it is laid
// over it.
TEST_F(RendererTest, ReplaceCompositingOverwritesTheDestination) {
    const std::pair<Rml::BlendMode, Px> modes[] = {
        {Rml::BlendMode::Replace, {128, 0, 0, 128}},
        {Rml::BlendMode::Blend, {128, 0, 127, 255}},
    };
    for (const auto& row : modes) {
        const Rml::BlendMode mode = row.first;
        const Px expected = row.second;
        Frame([&] {
            DrawQuad(0, 0, kW, kH, kBlue);
            const auto layer = r->PushLayer();
            DrawQuad(0, 0, kW, kH, kHalfRed);
            r->CompositeLayers(layer, 0, mode, {});
            r->PopLayer();
        });
        EXPECT_TRUE(At(5, 5).near(expected, 2)) << int(mode) << " " << At(5, 5);
    }
}

// A frame starts without the scissor the last frame left enabled.
TEST_F(RendererTest, AFrameStartsWithoutTheLastFramesScissor) {
    Frame([&] {
        r->EnableScissorRegion(true);
        r->SetScissorRegion(Rml::Rectanglei::FromPositionSize({0, 0}, {6, 6}));
        DrawQuad(0, 0, kW, kH, kWhite);
    });
    ASSERT_EQ(Covered(), 36);
    Frame([&] { DrawQuad(0, 0, kW, kH, kBlue); });
    EXPECT_EQ(Covered(), kW * kH);
}

// A frame starts with no clip mask drawn: the mask the last frame left in the stencil does not
// clip a frame that enables the mask before drawing one.
TEST_F(RendererTest, AFrameStartsWithoutTheLastFramesClipMask) {
    Frame([&] {
        r->EnableClipMask(true);
        const auto mask = Quad(0, 0, 10, 10, kWhite);
        r->RenderToClipMask(Rml::ClipMaskOperation::Set, mask, {0, 0});
        r->ReleaseGeometry(mask);
        DrawQuad(0, 0, kW, kH, kWhite);
        r->EnableClipMask(false);
    });
    ASSERT_EQ(Covered(), 100);
    Frame([&] {
        r->EnableClipMask(true);
        DrawQuad(0, 0, kW, kH, kBlue);
        r->EnableClipMask(false);
    });
    EXPECT_EQ(Covered(), kW * kH);
}

// A frame that leaves a layer pushed: the next frame still draws on the base layer, which holds
// the picture outside what changes.
TEST_F(RendererTest, ALayerLeftPushedDoesNotMoveTheNextFramesBaseLayer) {
    Frame([&] {
        DrawQuad(0, 0, 4, 4, kWhite);
        r->PushLayer();  // never popped
    });
    Frame([&] {
        DrawQuad(0, 0, 4, 4, kWhite);
        DrawQuad(10, 0, 4, 4, kBlue);
    });
    EXPECT_EQ(At(1, 1).a, 255);
    EXPECT_TRUE(At(11, 1).near({0, 0, 255, 255})) << At(11, 1);
    // Frames that each leave a push do not use up the layer targets: a layer still takes effect.
    for (int i = 0; i < 8; ++i)
        Frame([&] {
            DrawQuad(float(i), 20, 4, 4, kWhite);
            r->PushLayer();
        });
    Frame([&] {
        const auto layer = r->PushLayer();
        DrawQuad(0, 0, 4, 4, kWhite);
        const std::vector<Rml::CompiledFilterHandle> filters{r->CompileFilter("opacity", {{"value", 0.5f}})};
        r->CompositeLayers(layer, 0, Rml::BlendMode::Blend, filters);
        r->ReleaseFilter(filters[0]);
        r->PopLayer();
    });
    EXPECT_TRUE(At(1, 1).near({128, 128, 128, 128})) << At(1, 1);
}

// A frame starts with stencil reference 0: a mask intersected before any is set counts from there,
// not from where the last frame's masks left it.
TEST_F(RendererTest, AFrameStartsWithStencilReferenceZero) {
    Frame([&] {
        r->EnableClipMask(true);
        const auto a = Quad(0, 0, 10, 10, kWhite);
        r->RenderToClipMask(Rml::ClipMaskOperation::Set, a, {0, 0});
        r->RenderToClipMask(Rml::ClipMaskOperation::Intersect, a, {0, 0});
        r->ReleaseGeometry(a);
        DrawQuad(0, 0, kW, kH, kWhite);
        r->EnableClipMask(false);
    });
    ASSERT_EQ(Covered(), 100);
    Frame([&] {
        r->EnableClipMask(true);
        const auto b = Quad(20, 20, 10, 10, kWhite);
        r->RenderToClipMask(Rml::ClipMaskOperation::Intersect, b, {0, 0});
        r->ReleaseGeometry(b);
        DrawQuad(0, 0, kW, kH, kBlue);
        r->EnableClipMask(false);
    });
    EXPECT_EQ(Covered(), 100);
    EXPECT_TRUE(At(25, 25).near({0, 0, 255, 255})) << At(25, 25);
}

// A frame starts with the projection alone, whatever transform the last frame left.
TEST_F(RendererTest, AFrameStartsWithoutTheLastFramesTransform) {
    const Rml::Matrix4f shift = Rml::Matrix4f::Translate(30, 0, 0);
    Frame([&] {
        r->SetTransform(&shift);
        DrawQuad(0, 0, 4, 4, kWhite);
    });
    ASSERT_EQ(At(31, 1).a, 255);
    Frame([&] { DrawQuad(0, 0, 4, 4, kBlue); });
    EXPECT_EQ(At(1, 1).a, 255);
    EXPECT_EQ(At(31, 1).a, 0);
}

// Each frame's draws take constant slots from the ring of their back buffer, which starts over
// once that back buffer's frame is done: frames of 100 draws never grow the ring, nor the memory
// their command allocators keep.
TEST_F(RendererTest, TheConstantRingIsReusedFrameAfterFrame) {
    std::vector<Rml::byte> white(2 * 2 * 4, 255);
    const auto a = r->GenerateTexture(white, {2, 2}), b = r->GenerateTexture(white, {2, 2});
    ASSERT_TRUE(a && b);
    const std::size_t slots = r->state().constant_slots[0].size();
    auto most_held = [&] {
        std::uint64_t most = 0;
        for (const auto& allocator : r->state().allocators) most = std::max(most, allocator->held_commands.load());
        return most;
    };
    std::uint64_t one_frame = 0;
    for (int f = 0; f < 30; ++f) {
        Frame([&] {
            DrawQuad(0, 0, kW, kH, Rml::ColourbPremultiplied{Rml::byte(f), 0, 0, 255});  // every frame differs
            for (int i = 0; i < 100; ++i) DrawQuad(20, 20, 4, 4, kWhite, i % 2 ? b : a);  // overlapping: not merged
        });
        if (f == 0) one_frame = most_held();
    }
    for (const auto& ring : r->state().constant_slots) EXPECT_EQ(ring.size(), slots);
    ASSERT_GT(one_frame, 100u);
    EXPECT_LT(most_held(), 2 * one_frame) << "each command allocator holds its last frame's commands only";
    r->ReleaseTexture(a);
    r->ReleaseTexture(b);
}

// A frame of more draws than the ring holds: each draw keeps its own constants (here its
// translation) until the frame is done, none is overwritten by a later draw of the same frame.
TEST_F(RendererTest, AFrameOfMoreDrawsThanTheRingKeepsEachDrawsConstants) {
    std::vector<Rml::byte> white(2 * 2 * 4, 255);
    const auto a = r->GenerateTexture(white, {2, 2}), b = r->GenerateTexture(white, {2, 2});
    ASSERT_TRUE(a && b);
    const int n = int(r->state().constant_slots[0].size()) + 10;
    ASSERT_LE(n, (kW / 2) * (kH / 2));
    const auto spot = [](int i) { return Rml::Vector2f(float(2 * (i % (kW / 2))), float(2 * (i / (kW / 2)))); };
    const auto g = Quad(0, 0, 1, 1, kWhite);
    Frame([&] {
        for (int i = 0; i < n; ++i) r->RenderGeometry(g, spot(i), i % 2 ? b : a);
    });
    r->ReleaseGeometry(g);
    for (int i = 0; i < n; ++i) EXPECT_EQ(At(int(spot(i).x), int(spot(i).y)).a, 255) << "draw " << i;
    EXPECT_EQ(Covered(), n);
    r->ReleaseTexture(a);
    r->ReleaseTexture(b);
}

TEST(BlurLevel, HalvingsAndPerPassSigma) {
    struct Case {
        float sigma;
        int level;
    };
    for (const Case& c : {Case{0.5f, 0}, Case{1.f, 0}, Case{3.f, 1}, Case{12.f, 3}, Case{100.f, 6}, Case{1e9f, 10}}) {
        EXPECT_EQ(VekMP::Render::blur_pass_level(c.sigma), c.level) << c.sigma;
    }
    EXPECT_FLOAT_EQ(12.f / float(1 << VekMP::Render::blur_pass_level(12.f)), 1.5f);
}

class LayerFilterTest : public RendererTest {
protected:
    // Draws a white 10 x 10 square at (20, 20) into a layer and composites it back with the filters.
    void FilteredSquare(std::vector<Rml::CompiledFilterHandle> filters, Rml::Rectanglei scissor = {{0, 0}, {kW, kH}}) {
        Frame([&] {
            r->SetScissorRegion(scissor);
            const auto layer = r->PushLayer();
            DrawQuad(20, 20, 10, 10, kWhite);
            r->CompositeLayers(layer, 0, Rml::BlendMode::Blend, filters);
            r->PopLayer();
            r->EnableScissorRegion(false);
        });
        for (auto f : filters) r->ReleaseFilter(f);
    }
    long AlphaSum() const {
        long sum = 0;
        for (std::uint32_t p : pixels) sum += long(p >> 24);
        return sum;
    }
};

TEST_F(LayerFilterTest, OpacityAndColourMatrix) {
    FilteredSquare({r->CompileFilter("opacity", {{"value", 0.5f}})});
    EXPECT_TRUE(At(25, 25).near({128, 128, 128, 128})) << At(25, 25);
    EXPECT_EQ(Covered(), 100);
    // Opacity after invert: the white square turns black, then half transparent.
    FilteredSquare({r->CompileFilter("invert", {{"value", 2.f}}), r->CompileFilter("opacity", {{"value", 0.5f}})});
    EXPECT_TRUE(At(25, 25).near({0, 0, 0, 128})) << At(25, 25);
    // Invert past 1 acts as 1: a quarter grey turns three quarters.
    FilteredSquare({r->CompileFilter("brightness", {{"value", 0.25f}}), r->CompileFilter("invert", {{"value", 2.f}})});
    EXPECT_TRUE(At(25, 25).near({191, 191, 191, 255}, 2)) << At(25, 25);
    EXPECT_EQ(r->CompileFilter("glow", {}), 0u);
    EXPECT_TRUE(system.Logged("Unsupported filter type 'glow'."));
}

TEST_F(LayerFilterTest, BlurSpreadsWithinItsWindow) {
    FilteredSquare({r->CompileFilter("blur", {{"sigma", 2.f}})});
    const long total = AlphaSum();
    EXPECT_NEAR(double(total), 100.0 * 255, 100.0 * 255 * 0.08) << "a blur keeps the energy";
    EXPECT_GT(At(25, 25).a, 150);
    EXPECT_GT(At(31, 25).a, 0) << "soft edge outside the square";
    EXPECT_EQ(At(40, 25).a, 0);
    // A large sigma runs at reduced resolution and still stays inside the window.
    FilteredSquare({r->CompileFilter("blur", {{"sigma", 12.f}})}, {{16, 16}, {34, 34}});
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            if (x < 16 || x >= 34 || y < 16 || y >= 34) {
                ASSERT_EQ(At(x, y).a, 0) << x << "," << y;
            }
    EXPECT_GT(At(25, 25).a, 0);
}

TEST_F(LayerFilterTest, DropShadow) {
    // Below sigma 0.5 the shadow is sharp: not one pixel past its edge.
    for (const float sigma : {0.f, 0.4f}) {
        FilteredSquare({r->CompileFilter("drop-shadow", {{"sigma", sigma},
                                                         {"color", Rml::Colourb{0, 0, 0, 255}},
                                                         {"offset", Rml::Vector2f(5, 5)}})});
        EXPECT_TRUE(At(22, 22).near({255, 255, 255, 255})) << "the image over its shadow";
        EXPECT_TRUE(At(32, 32).near({0, 0, 0, 255})) << "shadow moved right and down: " << At(32, 32);
        EXPECT_EQ(At(35, 32).a, 0) << sigma;
        EXPECT_EQ(Covered(), 100 + 100 - 25) << sigma;
    }
    // Blurred shadow in a translucent colour: soft, tinted, never opaque.
    FilteredSquare({r->CompileFilter("drop-shadow", {{"sigma", 2.f},
                                                     {"color", Rml::Colourb{255, 0, 0, 128}},
                                                     {"offset", Rml::Vector2f(6, 0)}})});
    const Px shadow = At(34, 25);
    EXPECT_GT(shadow.a, 40);
    EXPECT_LT(shadow.a, 129);
    EXPECT_EQ(shadow.g, 0);
    EXPECT_NEAR(shadow.r, shadow.a, 2) << "the colour premultiplied";
    EXPECT_GT(At(38, 25).a, 0);
}

// A layer saved as a mask keeps a later composite's content only where the mask has alpha.
TEST_F(LayerFilterTest, MaskImageKeepsTheContentWhereTheMaskIs) {
    Frame([&] {
        r->SetScissorRegion({{0, 0}, {kW, kH}});
        r->PushLayer();
        DrawQuad(0, 0, kW / 2, kH, kWhite);  // the mask: the left half
        const auto mask = r->SaveLayerAsMaskImage();
        DrawQuad(kW / 2, 0, kW / 2, kH, kWhite);  // into the layer after the save: not the mask
        r->PopLayer();
        const auto layer = r->PushLayer();
        DrawQuad(0, 0, kW, kH, kBlue);
        const std::vector<Rml::CompiledFilterHandle> filters{mask};
        r->CompositeLayers(layer, 0, Rml::BlendMode::Blend, filters);
        r->PopLayer();
        r->ReleaseFilter(mask);
        r->EnableScissorRegion(false);
    });
    EXPECT_TRUE(At(10, 10).near({0, 0, 255, 255})) << At(10, 10);
    EXPECT_EQ(At(kW / 2 + 10, 10).a, 0);
    EXPECT_EQ(Covered(), kW / 2 * kH);
}

// After a composite onto a layer below the top, drawing goes on into the top layer.
TEST_F(LayerFilterTest, ACompositeBelowTheTopLeavesTheTopBound) {
    Frame([&] {
        r->SetScissorRegion({{0, 0}, {kW, kH}});
        const auto middle = r->PushLayer();
        const auto top = r->PushLayer();
        DrawQuad(0, 0, 10, 10, kWhite);
        r->CompositeLayers(top, middle, Rml::BlendMode::Blend, {});
        DrawQuad(20, 0, 10, 10, kBlue);  // into the top layer, which is popped without a composite
        r->PopLayer();
        r->CompositeLayers(middle, 0, Rml::BlendMode::Blend, {});
        r->PopLayer();
        r->EnableScissorRegion(false);
    });
    EXPECT_TRUE(At(5, 5).near({255, 255, 255, 255})) << At(5, 5);
    EXPECT_EQ(At(25, 5).a, 0) << "drawn into the layer composited onto";
}

// A layer pushed again in a frame starts clear, and after a pop drawing goes on into the layer
// below.
TEST_F(LayerFilterTest, ALayerPushedAgainStartsClear) {
    Frame([&] {
        r->SetScissorRegion({{0, 0}, {kW, kH}});
        r->PushLayer();
        DrawQuad(0, 0, 4, 4, kWhite);  // never composited
        r->PopLayer();
        const auto layer = r->PushLayer();  // the same target again
        DrawQuad(10, 0, 4, 4, kBlue);
        r->CompositeLayers(layer, 0, Rml::BlendMode::Blend, {});
        r->PopLayer();
        DrawQuad(20, 0, 4, 4, kBlue);  // into the base layer
        r->EnableScissorRegion(false);
    });
    EXPECT_EQ(At(1, 1).a, 0);
    EXPECT_TRUE(At(11, 1).near({0, 0, 255, 255})) << At(11, 1);
    EXPECT_TRUE(At(21, 1).near({0, 0, 255, 255})) << At(21, 1);
}

// Filters of a type the renderer does not know are logged and skipped; those after them still run.
TEST_F(LayerFilterTest, FiltersOfUnknownTypesAreSkipped) {
    auto* invalid = new VekMP::Render::FilterRecord;
    auto* unknown = new VekMP::Render::FilterRecord;
    unknown->type = 9;
    FilteredSquare({reinterpret_cast<Rml::CompiledFilterHandle>(invalid),
                    reinterpret_cast<Rml::CompiledFilterHandle>(unknown), r->CompileFilter("opacity", {{"value", 0.5f}})});
    EXPECT_TRUE(At(25, 25).near({128, 128, 128, 128})) << At(25, 25);
    EXPECT_TRUE(system.Logged("Invalid (Unhandled) render filter: 0"));
    EXPECT_TRUE(system.Logged("Unknown render filter: 9"));
}

// A shader record of no type is logged and draws nothing.
TEST_F(RendererTest, AShaderOfNoTypeDrawsNothing) {
    auto* none = new VekMP::Render::ShaderRecord;
    const auto shader = reinterpret_cast<Rml::CompiledShaderHandle>(none);
    Frame([&] {
        DrawQuad(0, 0, 4, 4, kWhite);
        const auto g = Quad(10, 10, 20, 20, kWhite);
        r->RenderShader(shader, g, {0, 0}, 0);
        r->ReleaseGeometry(g);
    });
    r->ReleaseShader(shader);
    EXPECT_EQ(Covered(), 16);
    EXPECT_TRUE(system.Logged("Unhandled render shader 0"));
}

// A pop without its push leaves the base layer: the frame still shows what is drawn.
TEST_F(LayerFilterTest, APopWithoutAPushKeepsTheBaseLayer) {
    Frame([&] {
        DrawQuad(0, 0, 4, 4, kWhite);
        r->PopLayer();
        DrawQuad(10, 0, 4, 4, kBlue);
    });
    EXPECT_EQ(At(1, 1).a, 255);
    EXPECT_TRUE(At(11, 1).near({0, 0, 255, 255})) << At(11, 1);
}

// Each composite first waits for the frames submitted before it.
TEST_F(LayerFilterTest, ACompositeWaitsForTheFramesSubmittedBefore) {
    Frame([&] { DrawQuad(0, 0, 4, 4, kWhite); });
    auto* queue = r->state().direct_queue.get();
    queue->flush();
    queue->hold(true);  // the GPU takes no more work
    r->PrepareFrame();
    r->ClearFrame();
    DrawQuad(1, 0, 4, 4, kWhite);
    r->PresentFrame();  // its back buffer's previous frame is done: no wait
    std::atomic<bool> done{false};
    std::thread composite([&] {
        r->PrepareFrame();
        r->ClearFrame();
        const auto layer = r->PushLayer();
        DrawQuad(2, 0, 4, 4, kWhite);
        r->CompositeLayers(layer, 0, Rml::BlendMode::Blend, {});
        r->PopLayer();
        r->PresentFrame();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load()) << "the composite did not wait for the frame before it";
    queue->hold(false);
    composite.join();
    frames += 2;
}

TEST_F(LayerFilterTest, LayerSavedAsTextureKeepsItsRegion) {
    Rml::TextureHandle saved = 0;
    Frame([&] {
        r->SetScissorRegion({{20, 10}, {30, 20}});  // not at the origin
        const auto layer = r->PushLayer();
        DrawQuad(20, 10, 5, 10, kBlue);
        saved = r->SaveLayerAsTexture();
        DrawQuad(0, 0, kW, kH, kHalfRed);  // into the layer again, inside the region
        r->CompositeLayers(layer, 0, Rml::BlendMode::Blend, {});
        r->PopLayer();
        r->EnableScissorRegion(false);
    });
    ASSERT_NE(saved, 0u);
    EXPECT_EQ(Covered(), 100) << "the scissor is back after the save";
    EXPECT_TRUE(At(22, 15).near({128, 0, 127, 255}, 2)) << At(22, 15);
    EXPECT_TRUE(At(27, 15).near({128, 0, 0, 128})) << "drawn into the layer: " << At(27, 15);
    Frame([&] {
        const auto g = Quad(0, 0, 10, 10, kWhite);
        r->RenderGeometry(g, {0, 0}, saved);
        r->ReleaseGeometry(g);
    });
    EXPECT_TRUE(At(2, 5).near({0, 0, 255, 255})) << At(2, 5);
    EXPECT_EQ(At(7, 5).a, 0);
    r->ReleaseTexture(saved);
}

TEST_F(RendererTest, TextureSizeLimitsAndDescriptorExhaustion) {
    std::vector<Rml::byte> two(2 * 2 * 4, 255);
    const std::vector<Rml::byte> wide(8193 * 4, 255);
    EXPECT_EQ(r->GenerateTexture(wide, {8193, 1}), 0u);
    EXPECT_EQ(r->GenerateTexture(two, {3, 2}), 0u) << "span length must be 4 x width x height";
    EXPECT_EQ(r->GenerateTexture(two, {1, 1}), 0u) << "span length must be 4 x width x height";
    EXPECT_EQ(r->GenerateTexture(two, {0, 2}), 0u);
    const auto empty = r->GenerateTexture({}, {1024, 512});  // no pixels: made, nothing copied
    EXPECT_NE(empty, 0u);
    r->ReleaseTexture(empty);

    // Textures made before the first frame never take the descriptors of the frame's own targets.
    std::vector<Rml::TextureHandle> made;
    for (int i = 0; i < 200; ++i) {
        const auto t = r->GenerateTexture(two, {2, 2});
        if (!t) break;
        made.push_back(t);
    }
    EXPECT_EQ(made.size() + 1, std::size_t(VekMP::Render::kTextureDescriptors)) << "the one released above waits for a frame";
    EXPECT_EQ(r->FreeTextureDescriptors(), 0);
    EXPECT_TRUE(system.Logged("no free shader-resource descriptor"));
    Frame([&] {
        DrawQuad(0, 0, 4, 4, kWhite, made.back());
        const auto layer = r->PushLayer();
        DrawQuad(8, 0, 4, 4, kWhite, made.front());
        r->CompositeLayers(layer, 0, Rml::BlendMode::Blend, {});
        r->PopLayer();
    });
    EXPECT_TRUE(At(1, 1).near({255, 255, 255, 255})) << "the base layer got its descriptor";
    EXPECT_TRUE(At(9, 1).near({255, 255, 255, 255})) << "a pushed layer got its descriptor";
    EXPECT_GT(r->UsedShaderResourceDescriptors(), VekMP::Render::kTextureDescriptors);
    Frame([&] {  // no descriptor for a saved layer: no texture, and the frame goes on
        r->SetScissorRegion({{0, 0}, {kW, kH}});
        const auto layer = r->PushLayer();
        DrawQuad(16, 0, 4, 4, kWhite);
        EXPECT_EQ(r->SaveLayerAsTexture(), 0u);
        r->CompositeLayers(layer, 0, Rml::BlendMode::Blend, {});
        r->PopLayer();
        r->EnableScissorRegion(false);
    });
    EXPECT_TRUE(At(17, 1).near({255, 255, 255, 255})) << At(17, 1);
    // Released textures come back once the frames that used them are done.
    for (auto t : made) r->ReleaseTexture(t);
    for (int i = 0; i < 3; ++i) Frame([&] { DrawQuad(float(i), 20, 4, 4, kWhite); });  // each one presented
    const auto again = r->GenerateTexture(two, {2, 2});
    EXPECT_NE(again, 0u);
    r->ReleaseTexture(again);
}

TEST_F(RendererTest, ThreeFramesInFlight) {
    // Each frame draws its quad one pixel further right, so none of them repeats the one before.
    float x = 0;
    for (int i = 0; i < 3; ++i) Frame([&] { DrawQuad(x++, 0, 4, 4, kWhite); });
    auto* queue = r->state().direct_queue.get();
    queue->flush();     // the three frames are finished (a loaded machine may not have run them yet)
    queue->hold(true);  // then the GPU stops taking work
    for (int i = 0; i < 2; ++i) {
        r->PrepareFrame();
        r->ClearFrame();
        DrawQuad(x++, 0, 4, 4, kWhite);
        r->PresentFrame();  // returns: its back buffer's previous frame is finished
    }
    std::atomic<bool> done{false};
    std::thread third([&] {
        r->PrepareFrame();
        r->ClearFrame();
        DrawQuad(x, 0, 4, 4, kWhite);
        r->PresentFrame();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load()) << "the third frame waits for the GPU before reusing a back buffer";
    queue->hold(false);
    third.join();
    EXPECT_TRUE(done.load());
    frames += 3;
    EXPECT_EQ(r->swap_chain()->last_sync_interval, 1u);
    EXPECT_EQ(r->swap_chain()->last_present_flags, 0u) << "vsync never tears";
}

TEST_F(RendererTest, AFrameRepeatingTheLastIsNeitherRunNorPresented) {
    const auto quad = Quad(0, 0, 8, 8, kWhite);
    auto presents = [&] { return r->swap_chain()->present_count; };
    auto draw_at = [&](float x) { return [&, x] { r->RenderGeometry(quad, {x, 0}, 0); }; };
    Frame(draw_at(0));
    const auto first = presents();
    Frame(draw_at(0));
    EXPECT_EQ(presents(), first) << "same calls, same records";
    EXPECT_EQ(At(2, 2).a, 255) << "the surface keeps the last picture";

    struct Case {
        const char* what;
        std::function<void()> before;  // between frames
        std::function<void()> draw;
    };
    const Rml::Matrix4f shift = Rml::Matrix4f::Translate(1, 0, 0);
    const std::vector<Case> cases = {
        {"translation", [] {}, draw_at(4)},
        {"scissor", [] {},
         [&] {
             r->SetScissorRegion(Rml::Rectanglei::FromPositionSize({0, 0}, {6, 6}));
             r->RenderGeometry(quad, {4, 0}, 0);
         }},
        {"transform", [] {},
         [&] {
             r->SetTransform(&shift);
             r->RenderGeometry(quad, {4, 0}, 0);
         }},
        {"a resize", [&] {
             r->ResizeViewport(kW / 2, kH);
             r->ResizeViewport(kW, kH);
         },
         [&] {
             r->SetTransform(&shift);
             r->RenderGeometry(quad, {4, 0}, 0);
         }},
    };
    for (const Case& c : cases) {
        c.before();
        const auto before = presents();
        Frame(c.draw);
        EXPECT_EQ(presents(), before + 1) << c.what << " makes a new picture";
        Frame(c.draw);
        EXPECT_EQ(presents(), before + 1) << c.what << ": repeated, not presented again";
    }
    // A record made between frames that no draw uses changes nothing on the screen.
    r->ReleaseTexture(r->GenerateTexture({}, {1, 1}));
    const auto before = presents();
    Frame(cases.back().draw);
    EXPECT_EQ(presents(), before) << "a record no draw uses";
    EXPECT_EQ(At(9, 2).a, 255) << "the last picture: the quad moved by 4 + 1";
    EXPECT_EQ(At(4, 2).a, 0);
    r->ReleaseGeometry(quad);
}

TEST_F(RendererTest, ResizeChangesTheViewportOnlyForValidNewSizes) {
    Frame([&] { DrawQuad(0, 0, 4, 4, kWhite); });  // a frame submitted: a real resize would wait for it
    const auto before = r->state().fence_values[r->state().frame];
    r->ResizeViewport(kW, kH);
    r->ResizeViewport(0, 10);
    r->ResizeViewport(-5, 10);
    EXPECT_EQ(r->state().fence_values[r->state().frame], before) << "no GPU wait for a no-op resize";
    EXPECT_EQ(r->state().width, kW);
    EXPECT_EQ(r->state().height, kH);
    r->ResizeViewport(32, 16);
    EXPECT_EQ(r->swap_chain()->desc().width, 32u);
    for (const auto v : r->state().fence_values) EXPECT_EQ(v, before + 1) << "a resize waits for the frame before";
    r->PrepareFrame();
    r->ClearFrame();
    DrawQuad(0, 0, 100, 100, kWhite);
    r->PresentFrame();
    ASSERT_TRUE(surface.wait_for_presents(1));
    int w = 0, h = 0;
    const auto px = surface.pixels(w, h);
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 16);
    EXPECT_EQ(px[0] >> 24, 255u);
    r->ResizeViewport(kW, kH);
}

TEST_F(RendererTest, FailedVertexAllocationSkipsTheDraw) {
    Frame([&] {
        DrawQuad(0, 0, 10, 10, kWhite);
        // More than a block of upload memory, with the new block failing.
        VekMP::Gpu::fail_on_call(FailPoint::CreateCommittedResource, 1);
        Rml::Mesh big;
        for (int i = 0; i < 30000; ++i) Rml::MeshUtilities::GenerateQuad(big, {0, 0}, {1, 1}, kHalfRed);
        const auto g = r->CompileGeometry(big.vertices, big.indices);
        r->RenderGeometry(g, {30, 0}, 0);  // must not redraw the white quad's buffers at +30
        r->ReleaseGeometry(g);
    });
    EXPECT_EQ(Covered(), 100);
    EXPECT_EQ(At(35, 5).a, 0);
}

// The rasteriser refuses a draw whose index names the vertex just past the buffer.
TEST_F(RendererTest, AnIndexPastTheVerticesIsRefused) {
    Rml::Mesh quad;
    Rml::MeshUtilities::GenerateQuad(quad, {0, 0}, {10, 10}, kWhite);
    for (const int last : {3, 4}) {
        const std::vector<int> indices = {0, 1, last};
        Frame([&] {
            const auto g = r->CompileGeometry(quad.vertices, indices);
            r->RenderGeometry(g, {0, 0}, 0);
            r->ReleaseGeometry(g);
        });
        const auto messages = validation();
        EXPECT_EQ(messages, (last == 3 ? std::vector<std::string>{} : std::vector<std::string>{"draw: index beyond the vertex buffer"}))
            << "index " << last << " of 4 vertices";
    }
    // Between good draws in a row (which are drawn as one), only the refused one is missing.
    Frame([&] {
        std::vector<int> past = {0, 1, 4};
        const auto bad = r->CompileGeometry(quad.vertices, past);
        DrawQuad(20, 0, 5, 5, kWhite);
        r->RenderGeometry(bad, {0, 20}, 0);
        DrawQuad(40, 0, 5, 5, kWhite);
        r->ReleaseGeometry(bad);
    });
    EXPECT_EQ(validation(), std::vector<std::string>{"draw: index beyond the vertex buffer"});
    EXPECT_EQ(Covered(), 2 * 25);
}

// A buffer copy must end inside the destination and start and end inside the source.
TEST_F(RendererTest, ABufferCopyPastEitherBufferIsRefused) {
    using namespace VekMP::Gpu;
    Device& device = *r->device();
    std::shared_ptr<Resource> source, destination;
    ASSERT_EQ(device.create_committed_resource(HeapType::Upload, ResourceDesc::buffer(256), ResourceState::GenericRead, nullptr, source), 0);
    ASSERT_EQ(device.create_committed_resource(HeapType::Readback, ResourceDesc::buffer(256), ResourceState::CopyDest, nullptr, destination), 0);
    std::memset(source->memory(), 0xAB, 256);
    std::shared_ptr<CommandQueue> queue;
    std::shared_ptr<CommandAllocator> allocator;
    std::shared_ptr<GraphicsCommandList> list;
    ASSERT_EQ(device.create_command_queue(CommandListType::Direct, queue), 0);
    ASSERT_EQ(device.create_command_allocator(CommandListType::Direct, allocator), 0);
    ASSERT_EQ(device.create_command_list(CommandListType::Direct, allocator.get(), nullptr, list), 0);
    list->copy_buffer_region(destination.get(), 200, source.get(), 0, 56);  // ends at the last byte
    list->copy_buffer_region(destination.get(), 0, source.get(), 0, 8);
    list->copy_buffer_region(destination.get(), 201, source.get(), 0, 56);  // one byte past the end
    // Source ranges that fit the destination: one byte past the source's end, and a start past it.
    list->copy_buffer_region(destination.get(), 100, source.get(), 201, 56);
    list->copy_buffer_region(destination.get(), 100, source.get(), 257, 1);
    list->copy_buffer_region(destination.get(), 8, source.get(), 200, 56);  // the source's last byte
    ASSERT_EQ(list->close(), 0);
    GraphicsCommandList* lists[] = {list.get()};
    queue->execute_command_lists(lists, 1);
    queue->flush();
    EXPECT_EQ(validation(), std::vector<std::string>(3, "copy buffer region: out of range"));
    EXPECT_EQ(std::to_integer<int>(destination->memory()[255]), 0xAB);
    EXPECT_EQ(std::to_integer<int>(destination->memory()[63]), 0xAB);
    EXPECT_EQ(std::to_integer<int>(destination->memory()[100]), 0) << "the refused copies wrote nothing";
}

TEST(RendererConstruction, FailuresLeaveNoDevice) {
    CapturingSystem system;
    Rml::SetSystemInterface(&system);
    VekMP::Gpu::MemorySurface surface(16, 16);
    VekMP::Gpu::register_window_surface(0x77, &surface);
    {
        VekMP::Gpu::fail_on_call(FailPoint::CompositionCommit, 1);
        VekMP::Client::WicDx12RenderInterface r(0x77, DX12RendererOptions{1, 1, 1});
        EXPECT_FALSE(r.HasDevice()) << "a device without a swap chain cannot show anything";
        EXPECT_TRUE(system.Logged(
            "DirectX-12: failed to initialize transparent DirectComposition swapchain (HRESULT 0x80004005)."));
        r.PrepareFrame();
        r.ClearFrame();
        r.PresentFrame();  // harmless
    }
    EXPECT_TRUE(system.Logged("Backend DirectX 12 is destroyed!"));
    {
        VekMP::Gpu::fail_on_call(FailPoint::CreatePipelineState, 7);
        VekMP::Client::WicDx12RenderInterface r(0x77, DX12RendererOptions{1, 1, 1});
        EXPECT_FALSE(r.HasDevice());
    }
    {
        VekMP::Gpu::fail_on_call(FailPoint::CreateRootSignature, 3);
        VekMP::Client::WicDx12RenderInterface r(0x77, DX12RendererOptions{1, 1, 1});
        EXPECT_FALSE(r.HasDevice()) << "a renderer without one of its root signatures";
    }
    {
        // Adapters: software ones are skipped, the most memory wins, the first wins a tie.
        VekMP::Gpu::set_adapters({{u"Soft", 8ull << 30, true}, {u"A", 1ull << 30, false}, {u"B", 2ull << 30, false},
                                  {u"C", 2ull << 30, false}});
        VekMP::Client::WicDx12RenderInterface r(0x77, DX12RendererOptions{1, 1, 1});
        EXPECT_TRUE(r.HasDevice());
        EXPECT_TRUE(r.device()->adapter()->desc().description == u"B");
        EXPECT_TRUE(system.Logged("Monitor[B]\n VideoMemory[2147483648.000000 Bytes][2048.000000 Mbs][2.000000 Gbs]\n"));
        EXPECT_FALSE(system.Logged("Monitor[C]"));
        VekMP::Gpu::reset_adapters();
    }
    {
        // A zero-size composed swap chain takes the window's client size.
        VekMP::Client::WicDx12RenderInterface r(0x77, DX12RendererOptions{1, 1, 1});
        EXPECT_EQ(r.swap_chain()->desc().width, 16u);
        VekMP::Client::WicDx12RenderInterface unknown(0x78, DX12RendererOptions{1, 1, 1});
        EXPECT_EQ(unknown.swap_chain()->desc().width, 1u);
    }
    VekMP::Gpu::clear_failures();
    VekMP::Gpu::unregister_window_surface(0x77);
    Rml::SetSystemInterface(nullptr);
}

// The options: an opaque window swap chain shows black where nothing is drawn and tears only
// without vsync; with more than one sample the layers are resolved, so an edge pixel is partly
// covered.
TEST(RendererOptions, OpaqueSwapChainsAndMultisampledLayers) {
    CapturingSystem system;
    Rml::SetSystemInterface(&system);
    struct Case {
        const char* what;
        DX12RendererOptions options;
        int background_alpha, half_red_alpha;
        std::uint32_t sync_interval, present_flags, swap_chain_flags;
        bool edge_covered;
    };
    const Case cases[] = {
        {"transparent", {1, 1, 1}, 0, 128, 1, 0, 0, false},
        {"opaque", {0, 1, 0}, 255, 255, 0, VekMP::Gpu::kPresentAllowTearing, VekMP::Gpu::kSwapChainAllowTearing, false},
        {"opaque with vsync", {1, 1, 0}, 255, 255, 1, 0, VekMP::Gpu::kSwapChainAllowTearing, false},
        {"four samples", {1, 4, 1}, 0, 128, 1, 0, 0, true},
    };
    constexpr int kW = 32, kH = 16;
    std::uintptr_t window = 0x90;
    for (const Case& c : cases) {
        VekMP::Gpu::MemorySurface surface(kW, kH);
        VekMP::Gpu::register_window_surface(++window, &surface);
        {
            TestRenderer r(window, c.options);
            ASSERT_TRUE(r.HasDevice()) << c.what;
            r.ResizeViewport(kW, kH);
            for (int frame = 0; frame < 2; ++frame) {  // the second frame reuses what the first made
                r.PrepareFrame();
                r.ClearFrame();
                Rml::Mesh m;
                Rml::MeshUtilities::GenerateQuad(m, {0, 0}, {10.25f, 8}, kWhite);
                const auto g = r.CompileGeometry(m.vertices, m.indices);
                r.RenderGeometry(g, {0, 0}, 0);
                r.ReleaseGeometry(g);
                // The half red square through a layer and a filter: the post-process passes.
                const auto layer = r.PushLayer();
                Rml::Mesh square;
                Rml::MeshUtilities::GenerateQuad(square, {float(frame), 10}, {4, 4}, kHalfRed);
                const auto sg = r.CompileGeometry(square.vertices, square.indices);
                r.RenderGeometry(sg, {0, 0}, 0);
                r.ReleaseGeometry(sg);
                const std::vector<Rml::CompiledFilterHandle> filters{r.CompileFilter("opacity", {{"value", 1.f}})};
                r.CompositeLayers(layer, 0, Rml::BlendMode::Blend, filters);
                r.ReleaseFilter(filters[0]);
                r.PopLayer();
                r.PresentFrame();
            }
            r.WaitForIdle();
            int w = 0, h = 0;
            const auto px = surface.pixels(w, h);
            ASSERT_EQ(w, kW) << c.what;
            auto alpha = [&](int x, int y) { return int(px[std::size_t(y * kW + x)] >> 24); };
            auto red = [&](int x, int y) { return int((px[std::size_t(y * kW + x)] >> 16) & 255); };
            EXPECT_EQ(alpha(20, 4), c.background_alpha) << c.what;
            EXPECT_EQ(px[std::size_t(4 * kW + 20)] & 0xffffffu, 0u) << c.what << ": black";
            EXPECT_EQ(alpha(5, 4), 255) << c.what;
            EXPECT_NEAR(alpha(2, 12), c.half_red_alpha, 1) << c.what;
            EXPECT_NEAR(red(2, 12), 128, 1) << c.what;
            if (c.edge_covered) {
                EXPECT_GT(alpha(10, 4), 0) << c.what << ": a quarter of the samples";
                EXPECT_LT(alpha(10, 4), 255) << c.what;
            } else {
                EXPECT_EQ(alpha(10, 4), c.background_alpha) << c.what;
            }
            EXPECT_EQ(r.swap_chain()->last_sync_interval, c.sync_interval) << c.what;
            EXPECT_EQ(r.swap_chain()->last_present_flags, c.present_flags) << c.what;
            EXPECT_EQ(r.swap_chain()->desc().flags, c.swap_chain_flags) << c.what;
            EXPECT_EQ(r.device()->validation().take(), std::vector<std::string>{}) << c.what;
        }
        VekMP::Gpu::unregister_window_surface(window);
    }
    Rml::SetSystemInterface(nullptr);
}

TEST(RendererConstruction, TheDeviceIsOfTheBackendAskedFor) {
    CapturingSystem system;
    Rml::SetSystemInterface(&system);
    VekMP::Gpu::MemorySurface surface(16, 16);
    VekMP::Gpu::register_window_surface(0x79, &surface);
    {
        VekMP::Client::WicDx12RenderInterface r(0x79, DX12RendererOptions{1, 1, 1});
        const char* env = std::getenv("VEK_GPU");
        const std::string asked = env ? env : "";
        if (asked == "vulkan") {
            ASSERT_TRUE(r.HasDevice()) << "no Vulkan device (scripts/deps installs mesa-vulkan-drivers)";
            EXPECT_NE(r.device()->vulkan(), nullptr);
        } else if (asked == "software") {
            ASSERT_TRUE(r.HasDevice());
            EXPECT_EQ(r.device()->vulkan(), nullptr);
        } else {
            EXPECT_EQ(r.device()->vulkan() != nullptr, VekMP::Gpu::default_backend() == VekMP::Gpu::Backend::Vulkan);
        }
    }
    VekMP::Gpu::unregister_window_surface(0x79);
    Rml::SetSystemInterface(nullptr);
}

TEST_F(RendererTest, DrawsInARowGiveThePixelsOfSeparateDraws) {
    // Overlapping half-transparent quads at fractional translations: drawn as one batch, and again
    // with a state call between them that keeps them apart.
    const auto a = Quad(0, 0, 10.5f, 7.25f, kHalfRed);
    const auto b = Quad(0, 0, 9, 9, {0, 64, 0, 64});
    const auto c = Quad(0, 0, 12, 3, kBlue);
    const std::pair<Rml::CompiledGeometryHandle, Rml::Vector2f> draws[] = {
        {a, {3.3f, 4.6f}}, {b, {8.75f, 2.1f}}, {a, {20.5f, 30.25f}}, {c, {1.4f, 33.3f}}, {b, {5.5f, 6.5f}}};
    auto draw = [&](bool apart) {
        for (const auto& [g, t] : draws) {
            r->RenderGeometry(g, t, 0);
            if (apart) r->SetTransform(nullptr);
        }
    };
    Frame([&] { draw(false); });
    const auto together = pixels;
    r->state().calls.invalidate();
    r->state().record.presented_valid = false;
    Frame([&] { draw(true); });
    EXPECT_TRUE(pixels == together);
    EXPECT_GT(Covered(), 200);
    for (auto g : {a, b, c}) r->ReleaseGeometry(g);
}

TEST_F(RendererTest, ADrawIsBatchedAheadOfADrawOnlyWhereTheyShareNoPixel) {
    // Half-transparent quads alternating between two textures: a quad with the first texture may be
    // drawn with an earlier one ahead of a quad it does not touch, never ahead of one it overlaps.
    const std::vector<std::uint8_t> white(4 * 4 * 4, 255);
    const Rml::TextureHandle tex = r->GenerateTexture(white, {4, 4});
    ASSERT_NE(tex, 0u);
    const auto a = Quad(0, 0, 10, 10, kHalfRed);
    const auto b = Quad(0, 0, 10, 10, {0, 64, 0, 64});
    struct Draw {
        Rml::CompiledGeometryHandle g;
        Rml::Vector2f t;
        Rml::TextureHandle tex;
    };
    const Draw draws[] = {
        {a, {2, 2}, 0},    {b, {30, 2}, tex},  // apart
        {a, {40, 20}, 0},  {b, {6, 30}, tex},  // the second red quad may go ahead of the green one
        {a, {8, 34}, 0},                        // overlaps the green quad before it: stays behind it
        {b, {50, 50}, tex}, {a, {52, 52}, 0},  // likewise
    };
    auto frame = [&](bool apart) {
        Frame([&] {
            for (const Draw& d : draws) {
                r->RenderGeometry(d.g, d.t, d.tex);
                if (apart) r->SetTransform(nullptr);
            }
        });
    };
    frame(false);
    const auto together = pixels;
    r->state().calls.invalidate();
    r->state().record.presented_valid = false;
    frame(true);
    EXPECT_TRUE(pixels == together);
    EXPECT_FALSE(At(10, 36).near(At(7, 31))) << "where red lies over green, the colour differs from green alone";
    for (auto g : {a, b}) r->ReleaseGeometry(g);
    r->ReleaseTexture(tex);
}

TEST_F(RendererTest, AScrolledBoxIsMovedOnlyWhereThatGivesItsPixels) {
    const Rml::Rectanglei box = Rml::Rectanglei::FromPositionSize({4, 4}, {40, 36});
    // Backgrounds over the box: one quad of one colour, and the same corners drawn as two
    // overlapping halves (a gap along the lower edge).
    const auto plain = Quad(4, 4, 40, 36, {40, 40, 40, 200});
    const Rml::ColourbPremultiplied grey{40, 40, 40, 200};
    const std::vector<Rml::Vertex> corners = {
        {{4, 4}, grey, {0, 0}}, {{44, 4}, grey, {0, 0}}, {{44, 40}, grey, {0, 0}}, {{4, 40}, grey, {0, 0}}};
    const std::vector<int> halves = {0, 1, 2, 0, 1, 3};
    const auto gapped = r->CompileGeometry(corners, halves);
    const auto red = Quad(0, 0, 30, 8, {120, 0, 0, 120}), blue = Quad(0, 0, 30, 8, {0, 0, 120, 120});
    struct Case {
        const char* what;
        Rml::CompiledGeometryHandle background;
        bool swapped;  // the second frame draws each pair of lines in the other order
        bool moved;
    };
    const Case cases[] = {
        {"lines moved up over a plain background", plain, false, true},
        {"the overlapping lines' order changed", plain, true, false},
        {"a background with a gap", gapped, false, false},
    };
    for (const Case& c : cases) {
        const auto draw = [&](float y, bool swapped) {
            return [&, y, swapped] {
                r->RenderGeometry(c.background, {0, 0}, 0);
                r->EnableScissorRegion(true);
                r->SetScissorRegion(box);
                for (int i = 0; i < 5; ++i) {
                    const Rml::Vector2f at_red{6, y + 6.f * float(i)}, at_blue{10, y + 6.f * float(i) + 3};
                    if (swapped) r->RenderGeometry(blue, at_blue, 0);
                    r->RenderGeometry(red, at_red, 0);
                    if (!swapped) r->RenderGeometry(blue, at_blue, 0);
                }
                r->EnableScissorRegion(false);
            };
        };
        Frame(draw(10, false));
        Frame(draw(4, c.swapped));  // six rows up
        EXPECT_EQ(!VekMP::Render::rect_empty(r->state().record.moved), c.moved) << c.what;
        const auto damaged = pixels;
        r->state().calls.invalidate();
        r->state().record.presented_valid = false;
        Frame(draw(4, c.swapped));
        EXPECT_TRUE(damaged == pixels) << c.what << ": the frame differs from the frame drawn whole";
    }
    for (auto g : {plain, gapped, red, blue}) r->ReleaseGeometry(g);
}

TEST_F(RendererTest, ATransparentRendererHoldsFiveSurfacesOfTheWindowSize) {
    // Per pixel of the window: three back buffers, the base layer and the layers' depth-stencil
    // target. The back buffers' own depth-stencil buffer serves only the opaque present.
    auto bytes_at = [&](int w, int h) {
        r->ResizeViewport(w, h);
        for (int i = 0; i < 3; ++i) {
            r->PrepareFrame();
            r->ClearFrame();
            DrawQuad(float(i), 0, 4, 4, kWhite);
            r->PresentFrame();
        }
        r->WaitForIdle();
        return r->device()->memory_bytes();
    };
    const std::uint64_t small = bytes_at(kW, kH), large = bytes_at(2 * kW, 2 * kH);
    const std::uint64_t per_surface = 4ull * (4 * kW * kH - kW * kH);
    EXPECT_EQ(large - small, 5 * per_surface) << (large - small) / double(per_surface) << " surfaces";
    r->ResizeViewport(kW, kH);
}

// The toolkit's live geometry is bounded: geometry that reaches the bound is made, one byte past it
// it is made without memory and draws nothing, and the bytes come back once the geometry is freed
// (after the frames in flight).
TEST_F(RendererTest, LiveGeometryStopsAtItsBound) {
    const auto dot = Quad(0, 0, 1, 1, kWhite);
    const std::uint64_t bound = VekMP::Render::kMaxGeometryBytes - r->state().geometry_bytes;
    std::vector<int> indices(1, 0);
    while ((bound - indices.size() * sizeof(int)) % sizeof(Rml::Vertex) != 0) indices.push_back(0);
    std::vector<Rml::Vertex> vertices((bound - indices.size() * sizeof(int)) / sizeof(Rml::Vertex));
    const auto big = r->CompileGeometry(vertices, indices);
    EXPECT_EQ(r->state().geometry_bytes, VekMP::Render::kMaxGeometryBytes);
    const auto refused = Quad(0, 0, 10, 10, kWhite);
    Frame([&] { r->RenderGeometry(refused, {0, 0}, 0); });
    EXPECT_EQ(Covered(), 0);
    EXPECT_TRUE(system.Logged("VekMP: geometry of 104 bytes refused"));
    r->ReleaseGeometry(refused);
    r->ReleaseGeometry(big);
    for (int i = 0; i <= VekMP::Render::kFrames; ++i) Frame([&] { r->RenderGeometry(dot, {float(20 + i), 0}, 0); });
    const auto quad = Quad(0, 0, 10, 10, kWhite);
    Frame([&] { r->RenderGeometry(quad, {0, 0}, 0); });
    EXPECT_EQ(Covered(), 100);
    r->ReleaseGeometry(quad);
    r->ReleaseGeometry(dot);
}
