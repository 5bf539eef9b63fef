/*
 * Turns an image file into a texture of the DX12 renderer: the bytes are read whole, checked
 * against the image budget and the free descriptors, decoded by format and handed on as pixels.
 * LoadTexture drives these steps and decode_texture picks the decoder. A failure on the way
 * returns the handle 0 and leaves the caller's dimensions untouched. When a budget is set, it
 * hears of a texture only after that texture exists, and ReleaseTexture tells it before the
 * renderer lets the texture go.
 */
#include "runtime/overlay/renderer/wic_render_interface.hpp"

#include <string_view>

#include "platform/image/image.hpp"
#include "ui/core.hpp"

namespace VekMP::Client {

namespace {
// Only the path is lowered, so the extensions must be passed in lower case: "A.BMP" matches
// ".bmp", but an entry ".BMP" would match nothing.
bool ends_with_any(std::string_view path, std::initializer_list<std::string_view> extensions) {
    for (std::string_view ext : extensions) {
        // Without this test the index below would wrap around for a path shorter than the
        // extension.
        if (path.size() < ext.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < ext.size() && same; ++i) {
            char c = path[path.size() - ext.size() + i];
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            same = c == ext[i];
        }
        if (same) return true;
    }
    return false;
}
}  // namespace

std::vector<std::uint8_t> read_texture_file(const Rml::String& path) {
    std::vector<std::uint8_t> data;
    Rml::FileInterface* files = Rml::GetFileInterface();
    if (!files) return data;
    const Rml::FileHandle f = files->Open(path);
    if (!f) return data;
    const std::size_t length = files->Length(f);
    // Checked before the resize, so an oversized file costs no memory. Each exit after a
    // successful Open closes the handle.
    if (length == 0 || length > Image::kMaxFileBytes) {
        files->Close(f);
        return data;
    }
    data.resize(length);
    const std::size_t got = files->Read(data.data(), length, f);
    files->Close(f);
    // A short read drops everything; otherwise the decoders would take the zero bytes left by
    // resize for file content.
    if (got < length) data.clear();
    return data;
}

WicDx12RenderInterface::WicDx12RenderInterface(std::uintptr_t window, const DX12RendererOptions& options)
    : RenderInterface_DX12(window, options) {}

WicDx12RenderInterface::~WicDx12RenderInterface() = default;

Rml::TextureHandle WicDx12RenderInterface::LoadTexture(Rml::Vector2i& dimensions, const Rml::String& source) {
    const std::vector<std::uint8_t> data = read_texture_file(source);
    int width = 0, height = 0;
    // The size the header claims is admitted before any pixel memory is taken; a header that
    // does not read is left to the decoder's own error.
    if (image_budget_ && Image::read_image_size(data.data(), data.size(), source, width, height) &&
        !image_budget_->admit_image(source, width, height))
        return 0;
    // Asked before decoding, so a full descriptor heap costs no decoding work and the log names
    // the file that was refused.
    if (FreeImageDescriptors() <= 0) {
        Rml::Log::Message(Rml::Log::LT_ERROR,
                          "VekMP: texture '%s' refused: every shader-resource descriptor for images is in use.",
                          source.c_str());
        return 0;
    }
    Rml::Vector2i decoded;
    const Rml::TextureHandle texture = decode_texture(decoded, source, data);
    if (!texture) return 0;
    if (image_budget_) {
        // The budget is asked again only when the decoded size differs from the one already
        // admitted: 64x64 claimed and 64x64 decoded passes, 64x64 claimed and 128x64 decoded needs
        // a second admission.
        if ((decoded.x != width || decoded.y != height) && !image_budget_->admit_image(source, decoded.x, decoded.y)) {
            // The base class is called directly because image_loaded has not run yet, so the
            // budget must not hear of a release.
            RenderInterface_DX12::ReleaseTexture(texture);
            return 0;
        }
        image_budget_->image_loaded(texture, source, decoded.x, decoded.y);
    }
    dimensions = decoded;
    return texture;
}

void WicDx12RenderInterface::ReleaseTexture(Rml::TextureHandle texture) {
    // This also runs for textures that did not come from LoadTexture, so a budget has to accept
    // handles it was never given.
    if (image_budget_) image_budget_->texture_released(texture);
    RenderInterface_DX12::ReleaseTexture(texture);
}

// The bytes decide before the file name does: WebP, PNG and JPEG are tested first, then the known
// but unsupported formats, and TGA takes what is left.
Rml::TextureHandle WicDx12RenderInterface::decode_texture(Rml::Vector2i& dimensions, const Rml::String& source,
                                                          const std::vector<std::uint8_t>& data) {
    Image::DecodedImage image;
    if (Image::is_webp_source(data.data(), data.size(), source)) {
        image = Image::decode_webp_texture(data.data(), data.size());
        if (!image.ok()) {
            Rml::Log::Message(Rml::Log::LT_ERROR, "VekMP: invalid WebP texture '%s': %s.", source.c_str(),
                              image.error.c_str());
            return 0;
        }
    } else if (Image::is_png(data.data(), data.size())) {
        Image::PngFailure failure;
        image = Image::decode_png_texture(data.data(), data.size(), failure);
        // The failure value, not the image, decides here; each of the three kinds gets its own log
        // line and ends the load.
        if (failure == Image::PngFailure::Invalid) {
            Rml::Log::Message(Rml::Log::LT_ERROR, "VekMP: invalid PNG texture '%s'.", source.c_str());
            return 0;
        }
        if (failure == Image::PngFailure::Convert) {
            Rml::Log::Message(Rml::Log::LT_ERROR, "VekMP: could not convert PNG texture '%s'.", source.c_str());
            return 0;
        }
        if (failure == Image::PngFailure::Decode) {
            Rml::Log::Message(Rml::Log::LT_ERROR, "VekMP: could not decode PNG texture '%s'.", source.c_str());
            return 0;
        }
    } else if (Image::is_jpeg(data.data(), data.size())) {
        // A ".jpg" file with JPEG content is decoded here; the extension test below catches only
        // those whose bytes are something else.
        image = Image::decode_jpeg_texture(data.data(), data.size());
        if (!image.ok()) {
            Rml::Log::Message(Rml::Log::LT_ERROR, "VekMP: invalid JPEG texture '%s': %s.", source.c_str(),
                              image.error.c_str());
            return 0;
        }
    } else if (ends_with_any(source, {".bmp", ".svg", ".jpg", ".jpeg"}) ||
               (data.size() >= 2 && data[0] == 'B' && data[1] == 'M')) {
        // Admitted by the file interface, but not an image format the renderer reads.
        Rml::Log::Message(Rml::Log::LT_ERROR,
                          "VekMP: unsupported texture format '%s' (use WebP, PNG, JPEG or uncompressed TGA).",
                          source.c_str());
        return 0;
    } else {
        // TGA has no signature at its start, so it can only be tried once the other formats are
        // ruled out.
        image = Image::decode_tga_texture(data.data(), data.size());
        if (!image.ok()) return 0;
    }
    dimensions = {image.width, image.height};
    // The pixels belong to the local image and are gone after the return, so the upload has to
    // take what it needs during this call.
    return GenerateImageTexture({image.pixels.data(), image.pixels.size()}, dimensions);
}

}  // namespace VekMP::Client
