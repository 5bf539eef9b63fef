#pragma once
// Image decoders for textures: WebP (libwebp), PNG (libpng), JPEG (libjpeg-turbo) and
// uncompressed TGA (our own reader). Every decoder takes the file's bytes and returns premultiplied
// RGBA rows top to bottom, or an error text; images above 8192 pixels per axis are refused.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace VekMP::Image {

inline constexpr int kMaxSide = 8192;
inline constexpr std::size_t kMaxFileBytes = 0x10000000;  // 256 MiB

struct DecodedImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // premultiplied RGBA
    std::string error;                 // empty on success
    bool ok() const { return error.empty(); }
};

// True for bytes with a RIFF/WEBP header, or a path ending in ".webp" (any case).
bool is_webp_source(const std::uint8_t* data, std::size_t size, std::string_view path);
DecodedImage decode_webp_texture(const std::uint8_t* data, std::size_t size);
DecodedImage decode_tga_texture(const std::uint8_t* data, std::size_t size);

// PNG errors: the stage that failed, so callers can report it.
enum class PngFailure { None, Invalid, Convert, Decode };
DecodedImage decode_png_texture(const std::uint8_t* data, std::size_t size, PngFailure& failure);
bool is_png(const std::uint8_t* data, std::size_t size);

bool is_jpeg(const std::uint8_t* data, std::size_t size);
DecodedImage decode_jpeg_texture(const std::uint8_t* data, std::size_t size);

// The size an image's header claims, read without decoding its pixels (WebP, PNG, JPEG, else
// uncompressed TGA, as the decoders would read it); false when the header does not read.
bool read_image_size(const std::uint8_t* data, std::size_t size, std::string_view path, int& width, int& height);

// Premultiplies straight RGBA in place: c = (c * a + 127) / 255.
void premultiply(std::uint8_t* rgba, std::size_t pixels);

// Writes straight or premultiplied RGBA to a PNG file (tools and tests); false on failure.
bool write_png(const std::string& path, const std::uint8_t* rgba, int width, int height);

}  // namespace VekMP::Image
