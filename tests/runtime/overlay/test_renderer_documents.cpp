// The toolkit's fixture documents through the real renderer, compared with reference pictures
// (tests/fixtures/render, made with vek-render-rml and checked by eye); thread-count independence;
// texture files by format.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/image/image.hpp"
#include "tests/runtime/overlay/renderer_harness.hpp"
#include "tools/render-rml/render_document.hpp"

using namespace render_test;

namespace {
// Returns the whole file as bytes, unchanged because of the binary mode. A file that cannot be
// opened gives an empty vector rather than an error, so the caller has to notice the failure in
// its next step.
std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

// Renders each fixture at the size of its reference picture and compares pixel by pixel with a
// small tolerance. A new reference of another size therefore also changes the size the document is
// laid out in.
TEST(RendererDocuments, MatchReferencePictures) {
    for (const char* name : {"hud", "chat", "rounded", "settings", "scroll_list", "layers"}) {
        const std::string doc = std::string(VEK_SOURCE_DIR) + "/tests/fixtures/ui/" + name + ".rml";
        const auto ref_bytes = read_file(std::string(VEK_SOURCE_DIR) + "/tests/fixtures/render/" + name + ".png");
        VekMP::Image::PngFailure failure;
        const auto ref = VekMP::Image::decode_png_texture(ref_bytes.data(), ref_bytes.size(), failure);
        // An absent or damaged reference stops the test here, before its width and height are used
        // for rendering.
        ASSERT_TRUE(ref.ok()) << name;
        const auto got = VekMP::Tools::render_document(doc, ref.width, ref.height);
        ASSERT_TRUE(got.error.empty()) << got.error;
        ASSERT_EQ(got.width, ref.width);
        int off = 0, worst = 0;
        for (std::size_t i = 0; i < got.argb.size(); ++i) {
            const std::uint32_t p = got.argb[i];
            // The renderer packs a pixel as 0xAARRGGBB, while the decoded picture holds the bytes
            // red, green, blue, alpha. Unpacking into that order lets both be compared by channel:
            // 0x80102030 becomes 16, 32, 48, 128.
            const int mine[4] = {int((p >> 16) & 255), int((p >> 8) & 255), int(p & 255), int(p >> 24)};
            int d = 0;
            // A pixel's difference is that of its worst channel, not a sum, so small deviations in
            // several channels do not add up.
            for (int c = 0; c < 4; ++c) d = std::max(d, std::abs(mine[c] - int(ref.pixels[i * 4 + std::size_t(c)])));
            worst = std::max(worst, d);
            // A difference of up to 3 in a channel is accepted; from 4 on the pixel counts as off.
            // The worst value is kept just for the failure message.
            off += d > 3;
        }
        // One pixel in 500 may be off, rounded down: a 320 x 200 picture has 64000 pixels, so 128
        // may differ.
        EXPECT_LE(off, int(got.argb.size() / 500)) << name << ": pixels beyond the tolerance (worst " << worst << ")";
    }
}

TEST(RendererDocuments, SamePixelsWithAnyNumberOfThreads) {
    const std::string doc = std::string(VEK_SOURCE_DIR) + "/tests/fixtures/ui/rounded.rml";
    // The thread count is a global setting that outlives the call, so it is set before each
    // render.
    VekMP::Gpu::set_raster_threads(1);
    const auto one = VekMP::Tools::render_document(doc, 320, 200);
    VekMP::Gpu::set_raster_threads(3);
    const auto three = VekMP::Tools::render_document(doc, 320, 200);
    // The count is set back before the first ASSERT, which leaves the test on failure and would
    // otherwise let the 3 reach later tests.
    VekMP::Gpu::set_raster_threads(0);
    ASSERT_TRUE(one.error.empty());
    // Here the pictures must be identical to the bit, with no tolerance as for the reference
    // pictures.
    EXPECT_TRUE(one.argb == three.argb);
}

// The body takes the file's stem as its id, as in the overlay: in panel.rml the rule #panel also
// styles the body, in other.rml with the same text only the inner element.
TEST(RendererDocuments, BodyIdIsTheFileStemAsInTheOverlay) {
    const std::string dir = ::testing::TempDir();
    const std::string text =
        "<rml><head><style>body { width: 100%; height: 100%; } #panel { background-color: #ff0000; }</style></head>"
        "<body><div id=\"panel\" style=\"width: 10px; height: 10px;\"></div></body></rml>";
    // Each stream is a temporary that closes at the end of the statement, so both files are
    // complete on disk before they are rendered.
    for (const char* name : {"panel", "other"}) std::ofstream(dir + "/" + name + ".rml") << text;
    const auto panel = VekMP::Tools::render_document(dir + "/panel.rml", 64, 64);
    const auto other = VekMP::Tools::render_document(dir + "/other.rml", 64, 64);
    ASSERT_TRUE(panel.error.empty() && other.error.empty()) << panel.error << other.error;
    // Pixel (5, 5) lies within the 10 x 10 inner element, which the rule colours red in both
    // documents.
    EXPECT_EQ(panel.argb[5 * 64 + 5], 0xffff0000u);
    EXPECT_EQ(other.argb[5 * 64 + 5], 0xffff0000u);
    // Pixel (40, 40) lies outside the inner element, so red can come there just from the body,
    // which fills the 64 x 64 picture.
    EXPECT_EQ(panel.argb[40 * 64 + 40], 0xffff0000u) << "the body answers #panel";
    // An alpha of 0 is enough to show that the body has no background here; the colour channels
    // are not looked at.
    EXPECT_EQ(other.argb[40 * 64 + 40] >> 24, 0u) << "nothing else is drawn";
}

// A document with more images than the renderer has descriptors for: the text still shows (the
// glyph atlas keeps its descriptors), the images past the limit are refused, each named.
TEST(RendererDocuments, ImagesNeverTakeTheGlyphAtlasDescriptors) {
    // The image count has to stay above the renderer's descriptor count, or no image would be
    // refused and the last checks would fail. The width holds a full row of 90 images at 4 pixels
    // each, 360 in all.
    constexpr int kImages = 130, kW = 400, kH = 120;
    const std::string dir = ::testing::TempDir() + "/many_images";
    std::filesystem::create_directories(dir);
    std::string rml = "<rml><head><style>body { width: 100%; height: 100%; font-family: DejaVu Sans; font-size: 20px; }"
                      "img { position: absolute; width: 3px; height: 3px; } #t { position: absolute; left: 10px; top: 80px;"
                      " color: #00ff00; }</style></head><body>";
    for (int i = 0; i < kImages; ++i) {
        // Blue with an alpha of 200 to 249 stays above the threshold of 150 used below, even after
        // the colour is multiplied by the alpha.
        const std::uint8_t px[4] = {0, 0, 255, std::uint8_t(200 + i % 50)};  // each file differs
        const std::string name = "img" + std::to_string(i) + ".png";
        ASSERT_TRUE(VekMP::Image::write_png(dir + "/" + name, px, 1, 1));
        // The images stand in rows of 90, 3 pixels wide with a gap of 1. Image 95 is the sixth of
        // the second row: left 20, top 4.
        rml += "<img src='" + name + "' style='left: " + std::to_string(4 * (i % 90)) + "px; top: " +
               std::to_string(4 * (i / 90)) + "px;'/>";
    }
    // The text follows all the images in the document, so it has to be drawn after the images have
    // asked for their descriptors.
    std::ofstream(dir + "/images.rml") << rml << "<div id='t'>Text stays</div></body></rml>";
    ::testing::internal::CaptureStderr();
    const auto got = VekMP::Tools::render_document(dir + "/images.rml", kW, kH);
    // The capture ends before any ASSERT can leave the test, so stderr is not left redirected.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.error.empty()) << got.error;
    int text = 0, images = 0;
    // Counts the clearly green pixels from the row where the text begins. The images end at row 6
    // and have no green, so they cannot add to this count.
    for (int y = 80; y < kH; ++y)
        for (int x = 0; x < kW; ++x) text += ((got.argb[std::size_t(y * kW + x)] >> 8) & 255) > 150;
    // Looks at the middle pixel of each 3 x 3 image for blue. Image 95 is read at x 21, y 5.
    for (int i = 0; i < kImages; ++i)
        images += (got.argb[std::size_t((4 * (i / 90) + 1) * kW + 4 * (i % 90) + 1)] & 255) > 150;
    EXPECT_GT(text, 100) << "the text was lost: " << log;
    // Nearly every descriptor must have served an image, with room for one fewer. The next check,
    // that some images are absent, proves that the limit was really reached.
    EXPECT_GE(images, VekMP::Render::kImageDescriptors - 1);
    EXPECT_LT(images, kImages);
    // The last image is certainly past the limit, so the log must name it as refused.
    EXPECT_NE(log.find("img" + std::to_string(kImages - 1) + ".png' refused"), std::string::npos) << log;
}

// Calls the renderer's texture loader directly with a good PNG, PNG bytes under a WebP name, an
// unsupported format and a missing file. The expected messages show that the extension, in upper
// case too, selects the decoder, which then checks the bytes.
TEST_F(RendererTest, TexturesLoadByTheirContent) {
    const std::string dir = ::testing::TempDir();
    // Three pixels with straight alpha: opaque red, half transparent green and fully transparent
    // blue.
    const std::uint8_t px[4 * 3] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0};
    ASSERT_TRUE(VekMP::Image::write_png(dir + "/tex.png", px, 3, 1));
    const auto png = read_file(dir + "/tex.png");
    std::ofstream(dir + "/fake.WEBP", std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                              std::streamsize(png.size()));
    std::ofstream(dir + "/pic.bmp", std::ios::binary) << "BM\x10\x00";

    Rml::Vector2i dims;
    const auto t = r->LoadTexture(dims, dir + "/tex.png");
    ASSERT_NE(t, 0u);
    EXPECT_EQ(dims, Rml::Vector2i(3, 1));
    // The quad is as large as the texture and white, so each texel lands unchanged on one pixel.
    Frame([&] { DrawQuad(0, 0, 3, 1, {255, 255, 255, 255}, t); });
    EXPECT_TRUE(At(0, 0).near({255, 0, 0, 255}));
    // The colour arrives multiplied by its alpha: green 255 at alpha 128 becomes 128.
    EXPECT_TRUE(At(1, 0).near({0, 128, 0, 128}));
    r->ReleaseTexture(t);

    // A failed load is reported by the handle 0, and the log line tells why.
    EXPECT_EQ(r->LoadTexture(dims, dir + "/fake.WEBP"), 0u);
    EXPECT_TRUE(system.Logged("VekMP: invalid WebP texture '" + dir + "/fake.WEBP': invalid WebP RIFF header."));
    EXPECT_EQ(r->LoadTexture(dims, dir + "/pic.bmp"), 0u);
    EXPECT_TRUE(system.Logged("VekMP: unsupported texture format '" + dir + "/pic.bmp'"));
    EXPECT_EQ(r->LoadTexture(dims, dir + "/missing.tga"), 0u);
}

namespace {

// A document changed step by step: every frame, drawn where it changed, must equal the same frame
// drawn whole.
class DamagedFrames : public DocumentFrames {
protected:
    DamagedFrames() : DocumentFrames(0xda3a, "damage") {}
    // Builds a page with one element for each kind of change the tests make. The log has 20 lines
    // of 14 pixels, 280 in all, in a box of 120, so it can scroll from the start. The tests find
    // the elements by their ids, so these must stay.
    std::string Markup() override {
        std::string rml = R"(<rml><head><style>
body { width: 100%; height: 100%; font-family: DejaVu Sans; font-size: 12px; line-height: 14px; }
#log { position: absolute; left: 10px; top: 10px; width: 180px; height: 120px; overflow-y: auto;
       background-color: #00000090; border-radius: 8px; }
#board { position: absolute; left: 210px; top: 10px; width: 170px; padding: 4px; background-color: #102030c0;
         overflow: hidden; border-radius: 6px; }
#title { decorator: linear-gradient(90deg, #ff804080, #4080ff80); }
.row { height: 16px; } .row.me { background-color: #3050a0; }
#spin { position: absolute; left: 60px; top: 180px; width: 40px; height: 40px; background-color: #c04040; }
#fade { position: absolute; left: 220px; top: 200px; width: 80px; height: 40px; background-color: #40c040; }
</style></head><body><div id="log">)";
        for (int i = 0; i < 20; ++i) rml += "<div>line " + std::to_string(i) + " of the log</div>";
        rml += "</div><div id='board'><div id='title'>Score</div>";
        for (int i = 0; i < 6; ++i)
            rml += "<div class='row' id='r" + std::to_string(i) + "'>Player " + std::to_string(i) + "</div>";
        rml += "</div><div id='spin'/><div id='fade'>fade</div></body></rml>";
        return rml;
    }
};

}  // namespace

TEST_F(DamagedFrames, EqualWholeFramesStepByStep) {
    Frame();
    Rml::Element* log = doc->GetElementById("log");
    // The steps build on each other and their order matters: r3 is still highlighted when the
    // later steps run, and the last step takes back the opacity set two steps before.
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"a line appended, scrolled to the end",
         [&] {
             Rml::ElementPtr line = doc->CreateElement("div");
             line->SetInnerRML("a new line");
             log->AppendChild(std::move(line));
             // A value far past the end is limited to the largest scroll position, so this scrolls
             // to the end whatever the log's height.
             log->SetScrollTop(1e9f);
         }},
        {"the highlight moves a row", [&] { doc->GetElementById("r2")->SetClass("me", true); }},
        {"and on", [&] {
             doc->GetElementById("r2")->SetClass("me", false);
             doc->GetElementById("r3")->SetClass("me", true);
         }},
        {"a row's text", [&] { doc->GetElementById("r5")->SetInnerRML("Player 5 <b>99</b>"); }},
        {"a rotated box", [&] { doc->GetElementById("spin")->SetProperty("transform", "rotate(30deg)"); }},
        {"rotated further", [&] { doc->GetElementById("spin")->SetProperty("transform", "rotate(60deg)"); }},
        {"an element hidden", [&] { doc->GetElementById("title")->SetProperty("display", "none"); }},
        {"scrolled up", [&] { log->SetScrollTop(20); }},
        {"half transparent (a layer)", [&] { doc->GetElementById("fade")->SetProperty("opacity", "0.5"); }},
        {"after the layer", [&] { doc->GetElementById("r0")->SetClass("me", true); }},
        {"the layer's element moved",
         [&] {
             doc->GetElementById("fade")->SetProperty("opacity", "1");
             doc->GetElementById("fade")->SetProperty("left", "240px");
         }},
    };
    const auto regions_before = surface.region_presents();
    for (const auto& [what, change] : steps) {
        change();
        // The partly drawn frame has to be taken first. A whole frame redraws everything and would
        // hide pixels that the partial one left stale.
        const auto damaged = Frame();
        const auto whole = WholeFrame();
        ASSERT_EQ(damaged.size(), whole.size());
        int off = 0;
        for (std::size_t i = 0; i < whole.size(); ++i) off += damaged[i] != whole[i];
        EXPECT_EQ(off, 0) << what << ": pixels that differ from the frame drawn whole";
    }
    EXPECT_GE(surface.region_presents() - regions_before, 6u) << "most steps present only their region";
}

TEST_F(DamagedFrames, AChangeRedrawsOnlyItsRectangle) {
    Frame();
    // The first frame drew everything, so this class change is the single difference the next
    // frame has to draw.
    doc->GetElementById("r1")->SetClass("me", true);
    const auto regions_before = surface.region_presents();
    Frame();
    EXPECT_EQ(surface.region_presents(), regions_before + 1);
    const VekMP::Gpu::Rect region = r->state().record.region;
    // The row lies inside the board (x 210..388); the log and the boxes below are not drawn again.
    EXPECT_GE(region.left, 200);
    EXPECT_LE(region.right, 392);
    // A row is 16 pixels high, so 40 leaves some margin but is far less than the board with its
    // title and six rows.
    EXPECT_LE(region.bottom - region.top, 40);
}

TEST_F(DamagedFrames, ANewSurfaceGetsTheWholePicture) {
    Frame();
    doc->GetElementById("r1")->SetClass("me", true);
    Frame();
    doc->GetElementById("r2")->SetClass("me", true);
    Frame();
    // The window's surface is replaced: the next present must carry every pixel, although only a
    // row changed, and the back buffer it comes from was last drawn frames ago.
    VekMP::Gpu::MemorySurface other{kW, kH};
    r->swap_chain()->set_surface(&other);
    doc->GetElementById("r3")->SetClass("me", true);
    Frame();
    int w = 0, h = 0;
    const auto delivered = other.pixels(w, h);
    // Setting another surface in between makes this one newly set again, so the whole frame is
    // delivered under the same conditions as the first picture.
    r->swap_chain()->set_surface(&surface);
    r->swap_chain()->set_surface(&other);
    WholeFrame();
    const auto delivered_whole = other.pixels(w, h);
    // The swap chain holds a pointer to the local surface, so the fixture's own surface must be
    // back in place before the test returns.
    r->swap_chain()->set_surface(&surface);
    EXPECT_EQ(other.region_presents(), 0u);
    EXPECT_TRUE(delivered == delivered_whole) << "the new surface's first picture equals the frame drawn whole";
}

TEST_F(DamagedFrames, AScrolledLogMovesItsPictureAndDrawsOnlyTheRowsScrolledIn) {
    Rml::Element* log = doc->GetElementById("log");
    // A square log: its background is one quad of one colour. A badge that does not scroll comes
    // over its middle later.
    log->SetProperty("border-radius", "0px");
    Rml::ElementPtr badge_ptr = doc->CreateElement("div");
    Rml::Element* badge = badge_ptr.get();
    badge->SetInnerRML("end");
    for (const auto& [name, value] : {std::pair<const char*, const char*>{"position", "absolute"}, {"left", "150px"},
                                      {"top", "60px"}, {"width", "30px"}, {"height", "16px"},
                                      {"background-color", "#e0a020c0"}, {"display", "none"}})
        badge->SetProperty(name, value);
    // Placed after the log and before the board in the document, the badge is drawn over the log
    // without being part of its scrolled content.
    doc->InsertBefore(std::move(badge_ptr), doc->GetElementById("board"));
    int n = 0;
    const auto append = [&] {
        Rml::ElementPtr line = doc->CreateElement("div");
        line->SetInnerRML("appended " + std::to_string(n++ % 10));
        log->AppendChild(std::move(line));
        log->SetScrollTop(1e9f);
    };
    append();  // the glyphs of the new lines reach the font texture
    Frame();
    struct Step {
        const char* what;
        std::function<void()> change;
        int moved_rows;  // most rows drawn again when the picture is moved; 0: not moved
    };
    // The bounds are the rows scrolled in plus 6 spare: one line of 14 gives 20, three lines of 42
    // give 48, and the way back to the end covers 14 + 42 = 56, which gives 62.
    const Step steps[] = {
        {"a line appended", append, 20},
        {"another", append, 20},
        {"scrolled up a line", [&] { log->SetScrollTop(log->GetScrollTop() - 14); }, 20},
        {"scrolled up three lines", [&] { log->SetScrollTop(log->GetScrollTop() - 42); }, 48},
        {"and back to the end", [&] { log->SetScrollTop(1e9f); }, 62},
        // A draw that did not move: its rows, and where the picture under it moved to.
        {"a line appended as the badge shows",
         [&] {
             // The badge covers rows 60 to 76 and the picture under it moves up 14, to 46. The new
             // line ends at the log's bottom, 130, so the region spans 130 - 46 = 84 rows, within
             // 90.
             append();
             badge->SetProperty("display", "block");
         },
         90},
        {"a line appended as the badge moves up",
         [&] {
             // The badge now begins at row 20, so the region reaches from there to the log's
             // bottom: 130 - 20 = 110 rows, within 115.
             append();
             badge->SetProperty("top", "20px");
         },
         115},
        {"a line appended under the badge (it covers the rows moved)", append, 0},
        {"a line appended and a row highlighted far from it",
         [&] {
             append();
             doc->GetElementById("r1")->SetClass("me", true);
         },
         0},
    };
    for (const Step& step : steps) {
        step.change();
        const auto damaged = Frame();
        // The record belongs to the latest frame, so it is checked before the whole frame below is
        // drawn.
        const auto& record = r->state().record;
        // Steps with 0 skip these checks; whether the picture was moved is then left open, and
        // just the pixels have to match.
        if (step.moved_rows > 0) {
            EXPECT_FALSE(VekMP::Render::rect_empty(record.moved)) << step.what << ": the log's picture is moved";
            EXPECT_LE(record.region.bottom - record.region.top, step.moved_rows) << step.what;
        }
        const auto whole = WholeFrame();
        ASSERT_EQ(damaged.size(), whole.size());
        int off = 0;
        for (std::size_t i = 0; i < whole.size(); ++i) off += damaged[i] != whole[i];
        EXPECT_EQ(off, 0) << step.what << ": pixels that differ from the frame drawn whole";
    }
}
