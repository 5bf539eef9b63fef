/*
 * Turns image bytes held in memory into tightly packed RGBA, and can read just the dimensions
 * without touching the pixels. The caller picks a decoder with the signature tests;
 * read_image_size makes that choice itself, WebP first and TGA last. Each decoder checks the
 * dimensions against kMaxSide before it sizes the pixel buffer from them, and reports a refusal as
 * an otherwise empty DecodedImage with an error text. WebP and PNG are decoded to straight alpha
 * and then premultiplied in place, TGA is premultiplied while it is copied, and JPEG is filled in
 * as opaque. Calls share no state.
 */
#include "platform/image/image.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

namespace VekMP::Image {

namespace {
DecodedImage fail(const char* text) {
    DecodedImage d;
    d.error = text;
    return d;
}
// Assembled byte by byte, so neither the pointer's alignment nor the machine's byte order matters.
// The casts come before the shifts because a byte promotes to int, and shifting a high byte by 24
// would leave int's range.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
bool has_riff_webp(const std::uint8_t* d, std::size_t n) {
    return n > 11 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0;
}
// Turns a failed allocation into a false return, and sets the dimensions only once the buffer
// exists. At the 8192 by 8192 limit the buffer takes 256 MiB.
bool allocate(DecodedImage& img, int w, int h) {
    try {
        img.pixels.assign(std::size_t(w) * std::size_t(h) * 4, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    img.width = w;
    img.height = h;
    return true;
}
}  // namespace

void premultiply(std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, p += 4) {
        const unsigned a = p[3];
        // Adding 127 rounds to the nearest value: colour 200 at alpha 128 gives 25727 / 255 = 100.
        // Alpha 255 leaves the colour unchanged and alpha 0 clears it. Running this twice on the
        // same pixels would darken them again.
        for (int c = 0; c < 3; ++c) p[c] = std::uint8_t((p[c] * a + 127) / 255);
    }
}

bool is_webp_source(const std::uint8_t* data, std::size_t size, std::string_view path) {
    if (has_riff_webp(data, size)) return true;
    if (path.size() <= 4) return false;
    // At least five characters are certain here, so the tail cannot start before the path does.
    const std::string_view tail = path.substr(path.size() - 5);
    static const char kExt[] = ".webp";
    for (std::size_t i = 0; i < 5; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != kExt[i]) return false;
    }
    return true;
}

DecodedImage decode_webp_texture(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxFileBytes) return fail("compressed image exceeds the texture byte limit");
    if (!has_riff_webp(data, size) || size <= 19) return fail("invalid WebP RIFF header");
    const std::uint32_t riff = le32(data + 4);
    // The RIFF length field leaves out the 8 bytes of tag and length before it, so a 1000 byte
    // file must say 992. RIFF data is padded to an even length, hence the odd test. The sum is
    // done in 64 bits so that a field near the 32-bit maximum cannot wrap round to a small size.
    if ((riff & 1) || std::uint64_t(size) != std::uint64_t(riff) + 8) return fail("WebP RIFF length mismatch");
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) return fail("invalid WebP bitstream");
    if (features.has_animation) return fail("animated WebP is not supported; use a static image");
    if (features.width <= 0 || features.height <= 0 || features.width > kMaxSide || features.height > kMaxSide)
        return fail("WebP dimensions exceed the texture limit (8192 per axis)");
    DecodedImage img;
    if (!allocate(img, features.width, features.height)) return fail("not enough memory for WebP texture");
    // The stride is in bytes, and the buffer's size goes along so that libwebp can refuse to write
    // past it.
    if (!WebPDecodeRGBAInto(data, size, img.pixels.data(), img.pixels.size(), features.width * 4))
        return fail("could not decode WebP pixels");
    premultiply(img.pixels.data(), std::size_t(img.width) * img.height);
    return img;
}

DecodedImage decode_tga_texture(const std::uint8_t* d, std::size_t size) {
    if (size < 18) return fail("truncated TGA header");
    const unsigned id_length = d[0], map_type = d[1], image_type = d[2], bpp = d[16], desc = d[17];
    const unsigned alpha_bits = desc & 0x0F;
    // Accepts only uncompressed true colour without a palette. Descriptor values from 64 up use
    // the two top bits, for interleaved rows, which the loop below does not handle.
    if (map_type != 0 || image_type != 2 || (bpp != 24 && bpp != 32) || desc >= 64 ||
        !(alpha_bits == 0 || (alpha_bits == 8 && bpp == 32)))
        return fail("unsupported TGA format");
    const int w = d[12] | d[13] << 8, h = d[14] | d[15] << 8;
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) return fail("invalid TGA dimensions");
    const std::size_t bytes_pp = bpp / 8, start = 18 + id_length;
    // The id field sits between the header and the pixels. Testing the size first keeps the
    // subtraction from wrapping, and the division counts whole pixels: a 2 by 2 image at 24 bits
    // with no id needs 30 bytes, since 29 leave 11 / 3 = 3 pixels. Bytes after the pixels are
    // ignored.
    if (size < start || (size - start) / bytes_pp < std::size_t(w) * std::size_t(h)) return fail("truncated TGA pixels");
    DecodedImage img;
    if (!allocate(img, w, h)) return fail("TGA allocation failed");
    const bool mirror = desc & 0x10, top_down = desc & 0x20;
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            // Maps an output position to its stored pixel. Rows are stored bottom to top unless
            // bit 0x20 is set, so with h = 4 output row 0 reads stored row 3; bit 0x10 reverses
            // the columns in the same way.
            const std::size_t src =
                std::size_t(mirror ? w - 1 - j : j) + std::size_t(w) * std::size_t(top_down ? i : h - 1 - i);
            const std::uint8_t* p = d + start + src * bytes_pp;
            const unsigned a = bpp == 32 ? p[3] : 255;
            std::uint8_t* o = img.pixels.data() + (std::size_t(i) * w + j) * 4;
            // TGA stores blue, green, red, so the channels swap ends here. The rounding is that of
            // premultiply, which must not be run on this result as well.
            o[0] = std::uint8_t((p[2] * a + 127) / 255);
            o[1] = std::uint8_t((p[1] * a + 127) / 255);
            o[2] = std::uint8_t((p[0] * a + 127) / 255);
            o[3] = std::uint8_t(a);
        }
    }
    return img;
}

bool is_png(const std::uint8_t* d, std::size_t n) {
    static const std::uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    return n >= 8 && std::memcmp(d, sig, 8) == 0;
}

DecodedImage decode_png_texture(const std::uint8_t* data, std::size_t size, PngFailure& failure) {
    failure = PngFailure::None;
    png_image image;
    std::memset(&image, 0, sizeof image);
    // libpng's simplified API wants the structure zeroed and the version set before the first
    // call.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size) || image.width == 0 || image.height == 0 ||
        image.width > unsigned(kMaxSide) || image.height > unsigned(kMaxSide)) {
        png_image_free(&image);
        failure = PngFailure::Invalid;
        return fail("invalid PNG");
    }
    // Set between reading the header and reading the pixels: libpng then converts palette, grey
    // and 16-bit images to four 8-bit channels, which is what the buffer was sized for.
    image.format = PNG_FORMAT_RGBA;
    DecodedImage img;
    if (!allocate(img, int(image.width), int(image.height))) {
        png_image_free(&image);
        failure = PngFailure::Convert;
        return fail("could not convert PNG");
    }
    // A successful finish releases libpng's own state, so only the paths that stop earlier or fail
    // call png_image_free.
    if (!png_image_finish_read(&image, nullptr, img.pixels.data(), png_int_32(image.width * 4), nullptr)) {
        png_image_free(&image);
        failure = PngFailure::Decode;
        return fail("could not decode PNG");
    }
    premultiply(img.pixels.data(), std::size_t(img.width) * img.height);
    return img;
}

bool is_jpeg(const std::uint8_t* d, std::size_t n) { return n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF; }

namespace {
// mgr has to stay the first member: libjpeg hands back a pointer to it, and jpeg_fail casts that
// pointer to the whole structure to reach the jump buffer.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};
// libjpeg does not expect error_exit to return, and its default handler ends the process. Jumping
// back to the setjmp of the running decode makes a bad file an ordinary failure.
void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void jpeg_quiet(j_common_ptr) {}
}  // namespace

DecodedImage decode_jpeg_texture(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxFileBytes) return fail("compressed image exceeds the texture byte limit");
    jpeg_decompress_struct info;
    JpegError err;
    // jpeg_std_error fills in the whole table, so the two replacements must come after it. The
    // table must be in place before jpeg_create_decompress, which can itself report an error.
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.output_message = jpeg_quiet;
    // Kept outside the jump so no object with a destructor is skipped by longjmp.
    DecodedImage* img = new DecodedImage;
    std::vector<std::uint8_t>* row = new std::vector<std::uint8_t>;
    // Must run before the first libjpeg call that can fail. img and row are not reassigned between
    // here and a jump, so both pointers are still valid to delete in this branch.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        delete img;
        delete row;
        return fail("could not decode JPEG");
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    if (info.image_width == 0 || info.image_height == 0 || info.image_width > unsigned(kMaxSide) ||
        info.image_height > unsigned(kMaxSide)) {
        jpeg_destroy_decompress(&info);
        delete img;
        delete row;
        return fail("JPEG dimensions exceed the texture limit (8192 per axis)");
    }
    // Has to be set after the header is read, which picks a default, and before decompression
    // starts. It fixes three bytes per pixel, the size of row.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    const int w = int(info.output_width), h = int(info.output_height);
    img->width = w;
    img->height = h;
    // Filling with 255 sets the alpha, since the loop below writes only the three colours. Opaque
    // pixels need no premultiplying.
    img->pixels.assign(std::size_t(w) * h * 4, 255);
    row->resize(std::size_t(w) * 3);
    while (info.output_scanline < info.output_height) {
        // Taken before the read, because jpeg_read_scanlines advances output_scanline.
        const int y = int(info.output_scanline);
        JSAMPROW rows[1] = {row->data()};
        jpeg_read_scanlines(&info, rows, 1);
        std::uint8_t* o = img->pixels.data() + std::size_t(y) * w * 4;
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) o[x * 4 + c] = (*row)[std::size_t(x) * 3 + c];
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    DecodedImage out = std::move(*img);
    delete img;
    delete row;
    return out;
}

namespace {
// Stops after the header, with the same error handling as the full decode. The dimensions are
// clamped so that they fit an int.
bool jpeg_size(const std::uint8_t* data, std::size_t size, int& width, int& height) {
    jpeg_decompress_struct info;
    JpegError err;
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.output_message = jpeg_quiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    width = int(std::min(info.image_width, JDIMENSION(0x7fffffff)));
    height = int(std::min(info.image_height, JDIMENSION(0x7fffffff)));
    jpeg_destroy_decompress(&info);
    return true;
}
}  // namespace

// Sizes above the decoders' limit are reported rather than refused, so the caller has to compare
// them with kMaxSide.
bool read_image_size(const std::uint8_t* data, std::size_t size, std::string_view path, int& width, int& height) {
    width = height = 0;
    // A path ending in ".webp" settles the format even when the bytes are something else; such a
    // file fails here instead of being tried as PNG or JPEG.
    if (is_webp_source(data, size, path)) {
        WebPBitstreamFeatures features;
        if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) return false;
        width = features.width;
        height = features.height;
        return true;
    }
    if (is_png(data, size)) {
        png_image image;
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        const bool ok = png_image_begin_read_from_memory(&image, data, size);
        width = int(std::min(image.width, png_uint_32(0x7fffffff)));
        height = int(std::min(image.height, png_uint_32(0x7fffffff)));
        png_image_free(&image);
        return ok;
    }
    if (is_jpeg(data, size)) return size <= kMaxFileBytes && jpeg_size(data, size, width, height);
    // This TGA layout has no signature to test, so whatever is left and holds a full 18 byte
    // header is read as one, without a look at its type fields.
    if (size < 18) return false;
    width = data[12] | data[13] << 8;
    height = data[14] | data[15] << 8;
    return true;
}

bool write_png(const std::string& path, const std::uint8_t* rgba, int width, int height) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGBA;
    // The zero keeps libpng's 8-bit conversion off, as the input is 8-bit already. The channels
    // are stored as given, so premultiplied input stays premultiplied in the file.
    const bool ok = png_image_write_to_file(&image, path.c_str(), 0, rgba, png_int_32(width * 4), nullptr);
    png_image_free(&image);
    return ok;
}

}  // namespace VekMP::Image
