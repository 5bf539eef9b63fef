// Texture decoders: WebP checks and premultiplication, TGA orientation and formats, PNG and JPEG.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <webp/encode.h>

#include "platform/image/image.hpp"

using namespace VekMP::Image;

namespace {

// Lossless encoding keeps the pixel values, so tests can compare decoded colours exactly. The
// buffer belongs to libwebp and must go back through WebPFree after the copy.
std::vector<std::uint8_t> webp_of(const std::vector<std::uint8_t>& rgba, int w, int h) {
    std::uint8_t* out = nullptr;
    const std::size_t n = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
    std::vector<std::uint8_t> bytes(out, out + n);
    WebPFree(out);
    return bytes;
}

// An uncompressed TGA of 2 x 2 pixels: B, G, R[, A] per pixel, stored bottom row first unless the
// descriptor says otherwise.
std::vector<std::uint8_t> tga(std::uint8_t bpp, std::uint8_t descriptor, const std::vector<std::uint8_t>& pixels,
                              int w = 2, int h = 2) {
    // The header is 18 bytes; those left at zero mean no image id and no colour map.
    std::vector<std::uint8_t> t(18, 0);
    // Type 2 is uncompressed true colour.
    t[2] = 2;
    // Sizes are stored low byte first: a width of 8193 becomes 0x01, 0x20.
    t[12] = std::uint8_t(w);
    t[13] = std::uint8_t(w >> 8);
    t[14] = std::uint8_t(h);
    t[15] = std::uint8_t(h >> 8);
    t[16] = bpp;
    // The low four bits give the number of alpha bits, 0x10 stores rows right to left and 0x20
    // stores the top row first.
    t[17] = descriptor;
    t.insert(t.end(), pixels.begin(), pixels.end());
    return t;
}

// Reads at most 64 KiB, which is plenty for the tiny test files; a file that cannot be opened
// gives an empty vector.
std::vector<std::uint8_t> read_all(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<std::uint8_t> bytes(1 << 16);
    bytes.resize(f ? std::fread(bytes.data(), 1, bytes.size(), f) : 0);
    if (f) std::fclose(f);
    return bytes;
}

// The checksum PNG uses, worked out bit by bit. The subtraction turns the lowest bit into a mask
// of all ones or all zeros, so the polynomial is applied only when that bit is set.
std::uint32_t crc32_of(const std::uint8_t* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// PNG stores numbers high byte first: 8192 becomes 00 00 20 00.
void put_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}

// A 1 x 1 PNG whose header (with a valid checksum) claims another size.
std::vector<std::uint8_t> png_claiming(std::uint32_t w, std::uint32_t h) {
    const std::string path = ::testing::TempDir() + "/vek_image_claim.png";
    const std::uint8_t pixel[4] = {1, 2, 3, 255};
    if (!write_png(path, pixel, 1, 1)) return {};
    std::vector<std::uint8_t> bytes = read_all(path);
    // Signature (8), IHDR length and type (8), then width and height.
    put_be32(bytes.data() + 16, w);
    put_be32(bytes.data() + 20, h);
    // The checksum covers the chunk type and its 13 data bytes, 17 from offset 12, and is stored
    // right behind them at 29. It must be computed after both sizes are written. The pixel data
    // still belongs to one pixel.
    put_be32(bytes.data() + 29, crc32_of(bytes.data() + 12, 17));
    return bytes;
}

// A grey JPEG (every channel 100) of w x h pixels.
std::vector<std::uint8_t> grey_jpeg(int w, int h) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    // libjpeg allocates this buffer and may replace it as it grows. The pointer and size are final
    // only after jpeg_finish_compress, and jpeg_destroy_compress does not free it, hence the free
    // below.
    jpeg_mem_dest(&c, &out, &out_size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<std::uint8_t> row(std::size_t(w) * 3, 100);
    // The library advances next_scanline itself; the same grey row is passed for each line.
    while (c.next_scanline < c.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<std::uint8_t> jpg(out, out + out_size);
    std::free(out);
    return jpg;
}

}  // namespace

TEST(ImageSize, HeadersReadWithoutDecoding) {
    const std::vector<std::uint8_t> jpg = grey_jpeg(24, 8);
    // Takes its argument by value, so the full file stays usable for the other cases.
    auto cut = [](std::vector<std::uint8_t> v, std::size_t n) {
        v.resize(n);
        return v;
    };
    // The sizes must come from the headers alone: both PNG claims are accepted although the files
    // hold a single pixel. Cutting a PNG to 20 bytes keeps its width, at 16 to 19, but loses its
    // height.
    const struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* path;
        bool ok;
        int w, h;
    } cases[] = {
        {"webp", webp_of(std::vector<std::uint8_t>(3 * 2 * 4, 9), 3, 2), "a.webp", true, 3, 2},
        {"png claiming 8192 x 8192", png_claiming(8192, 8192), "a.png", true, 8192, 8192},
        {"png claiming 40000 x 1", png_claiming(40000, 1), "a.png", true, 40000, 1},
        {"png cut in its header", cut(png_claiming(4, 4), 20), "a.png", false, 0, 0},
        {"jpeg", jpg, "a.jpg", true, 24, 8},
        {"jpeg cut before its frame", cut(jpg, 4), "a.jpg", false, 0, 0},
        {"tga", tga(32, 8, std::vector<std::uint8_t>(16, 0), 2, 2), "a.tga", true, 2, 2},
        {"too short for anything", std::vector<std::uint8_t>(10, 0), "a.tga", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A helper that failed returns no bytes, which would otherwise make the cases expecting a
        // refusal pass for the wrong reason.
        ASSERT_FALSE(c.bytes.empty());
        int w = -1, h = -1;
        EXPECT_EQ(read_image_size(c.bytes.data(), c.bytes.size(), c.path, w, h), c.ok);
        if (c.ok) EXPECT_EQ(std::pair(w, h), std::pair(c.w, c.h));
    }
}

TEST(WebpTexture, DecodesToPremultipliedRgba) {
    const auto bytes = webp_of({255, 128, 0, 128}, 1, 1);
    const DecodedImage img = decode_webp_texture(bytes.data(), bytes.size());
    ASSERT_TRUE(img.ok()) << img.error;
    EXPECT_EQ(img.width, 1);
    // Each colour is multiplied by alpha / 255: 255 * 128 / 255 = 128, and 128 * 128 / 255 =
    // 64.25, stored as 64.
    EXPECT_EQ(img.pixels, (std::vector<std::uint8_t>{128, 64, 0, 128}));
}

TEST(WebpTexture, HeaderChecks) {
    auto bytes = webp_of(std::vector<std::uint8_t>(16, 200), 2, 2);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        const char* error;
    };
    auto odd = bytes;
    // Bytes 4 to 7 hold the RIFF size, low byte first, so setting this bit makes the size odd.
    odd[4] |= 1;
    // Two extra bytes keep the length even, so the mismatch with the stored size is the only thing
    // wrong.
    auto longer = bytes;
    longer.push_back(0);
    longer.push_back(0);
    auto garbage = bytes;
    // The first 12 bytes stay valid, which lets the data pass the RIFF checks and fail in the
    // bitstream.
    std::memset(garbage.data() + 12, 0x5a, garbage.size() - 12);
    const Case cases[] = {
        {"short", {'R', 'I', 'F', 'F'}, "invalid WebP RIFF header"},
        {"no WEBP tag", std::vector<std::uint8_t>(32, 'x'), "invalid WebP RIFF header"},
        {"odd RIFF size", odd, "WebP RIFF length mismatch"},
        {"bytes beyond the RIFF size", longer, "WebP RIFF length mismatch"},
        {"bitstream", garbage, "invalid WebP bitstream"},
    };
    for (const Case& c : cases) {
        const DecodedImage img = decode_webp_texture(c.data.data(), c.data.size());
        EXPECT_EQ(img.error, c.error) << c.name;
    }
    const std::uint8_t png_sig[12] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 13};
    // A .webp name counts in capitals too, even over PNG content. Under a name without an
    // extension, the content is enough, as the last check shows.
    EXPECT_TRUE(is_webp_source(png_sig, sizeof png_sig, "ui/BADGE.WEBP")) << "the extension decides";
    EXPECT_FALSE(is_webp_source(png_sig, sizeof png_sig, "ui/badge.png"));
    EXPECT_TRUE(is_webp_source(bytes.data(), bytes.size(), "x"));
}

TEST(TgaTexture, OrientationBitsAndFormats) {
    // Source pixels in file order (B, G, R, A): p0, p1 (first stored row), p2, p3.
    const std::vector<std::uint8_t> px = {0, 0, 10, 255, 0, 0, 20, 255, 0, 0, 30, 255, 0, 0, 40, 255};
    struct Case {
        std::uint8_t descriptor;
        std::vector<std::uint8_t> reds;  // output order: top-left, top-right, bottom-left, bottom-right
    };
    // The stored reds are 10, 20, 30, 40. With 0x18 the rows are swapped to 30, 40, 10, 20 and
    // each is then mirrored, giving 40, 30, 20, 10.
    const Case cases[] = {
        {0x08, {30, 40, 10, 20}},  // bottom-up rows
        {0x28, {10, 20, 30, 40}},  // 0x20: top-down, rows kept
        {0x18, {40, 30, 20, 10}},  // 0x10: each row mirrored
        {0x38, {20, 10, 40, 30}},
    };
    for (const Case& c : cases) {
        const auto t = tga(32, c.descriptor, px);
        const DecodedImage img = decode_tga_texture(t.data(), t.size());
        ASSERT_TRUE(img.ok()) << img.error;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(img.pixels[std::size_t(i) * 4], c.reds[std::size_t(i)]) << int(c.descriptor);
    }
    // 24 bits: alpha 255, colours unchanged; 32 bits premultiplies.
    const auto t24 = tga(24, 0x20, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    DecodedImage img = decode_tga_texture(t24.data(), t24.size());
    ASSERT_TRUE(img.ok());
    // The first stored pixel is B 1, G 2, R 3, so the output starts with 3, 2, 1.
    EXPECT_EQ(std::vector<std::uint8_t>(img.pixels.begin(), img.pixels.begin() + 4),
              (std::vector<std::uint8_t>{3, 2, 1, 255}));
    const auto half = tga(32, 0x28, std::vector<std::uint8_t>{0, 128, 255, 128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    img = decode_tga_texture(half.data(), half.size());
    EXPECT_EQ(std::vector<std::uint8_t>(img.pixels.begin(), img.pixels.begin() + 4),
              (std::vector<std::uint8_t>{128, 64, 0, 128}));

    struct Bad {
        std::vector<std::uint8_t> data;
        const char* error;
    };
    auto mapped = tga(32, 8, px);
    // Byte 1 announces a colour map.
    mapped[1] = 1;
    auto rle = tga(32, 8, px);
    // Type 10 is run-length encoded true colour.
    rle[2] = 10;
    // Each entry breaks one rule. The 8193-pixel row also has too few pixel bytes, so the
    // dimensions must be checked before the data length. The last entry is one byte short of the
    // 16 that four pixels need.
    const Bad bad[] = {
        {std::vector<std::uint8_t>(17, 0), "truncated TGA header"},
        {mapped, "unsupported TGA format"},
        {rle, "unsupported TGA format"},
        {tga(16, 0, px), "unsupported TGA format"},
        {tga(24, 8, px), "unsupported TGA format"},
        {tga(32, 0x40, px), "unsupported TGA format"},
        {tga(32, 8, px, 8193, 1), "invalid TGA dimensions"},
        {tga(32, 8, px, 0, 2), "invalid TGA dimensions"},
        {tga(32, 8, std::vector<std::uint8_t>(15, 0)), "truncated TGA pixels"},
    };
    for (const Bad& b : bad) EXPECT_EQ(decode_tga_texture(b.data.data(), b.data.size()).error, b.error);
}

TEST(PngAndJpegTexture, DecodeAndLimits) {
    const std::string path = ::testing::TempDir() + "/vek_image_test.png";
    const std::uint8_t straight[8] = {255, 0, 0, 128, 0, 255, 0, 255};
    ASSERT_TRUE(write_png(path, straight, 2, 1));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<std::uint8_t> bytes(4096);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    ASSERT_TRUE(is_png(bytes.data(), bytes.size()));
    PngFailure failure;
    DecodedImage img = decode_png_texture(bytes.data(), bytes.size(), failure);
    ASSERT_TRUE(img.ok());
    // The file holds straight alpha and decoding premultiplies it: red 255 at alpha 128 becomes
    // 128, while the opaque green pixel is unchanged.
    EXPECT_EQ(img.pixels, (std::vector<std::uint8_t>{128, 0, 0, 128, 0, 255, 0, 255}));
    // 30 bytes end inside the header chunk's checksum, which starts at offset 29.
    bytes.resize(30);
    decode_png_texture(bytes.data(), bytes.size(), failure);
    EXPECT_NE(failure, PngFailure::None);

    std::vector<std::uint8_t> jpg = grey_jpeg(16, 8);
    ASSERT_TRUE(is_jpeg(jpg.data(), jpg.size()));
    img = decode_jpeg_texture(jpg.data(), jpg.size());
    ASSERT_TRUE(img.ok()) << img.error;
    EXPECT_EQ(img.width, 16);
    // JPEG is lossy, so the grey may be off by up to 2; alpha is filled in as 255.
    EXPECT_NEAR(img.pixels[0], 100, 2);
    EXPECT_EQ(img.pixels[3], 255);
    jpg.resize(jpg.size() / 2);
    // Half a file must be reported as an error, not returned as a partial picture.
    EXPECT_FALSE(decode_jpeg_texture(jpg.data(), jpg.size()).ok());
}
