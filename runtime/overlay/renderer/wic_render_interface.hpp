#pragma once
// The overlay's render interface: the renderer plus image decoding for LoadTexture (WebP, PNG,
// JPEG and uncompressed TGA, read through the toolkit's file interface).

#include <string>
#include <vector>

#include "runtime/overlay/renderer/dx12_renderer.hpp"

namespace VekMP::Client {

// The budget images are decoded against: asked with the size an image's header claims before
// its pixels are decoded, told of the textures made of images and of every texture released.
class ImageBudget {
public:
    virtual ~ImageBudget() = default;
    virtual bool admit_image(const std::string& source, int width, int height) = 0;
    virtual void image_loaded(Rml::TextureHandle texture, const std::string& source, int width, int height) = 0;
    virtual void texture_released(Rml::TextureHandle texture) = 0;
};

class WicDx12RenderInterface : public RenderInterface_DX12 {
public:
    WicDx12RenderInterface(std::uintptr_t window, const DX12RendererOptions& options);
    ~WicDx12RenderInterface() override;

    Rml::TextureHandle LoadTexture(Rml::Vector2i& texture_dimensions, const Rml::String& source) override;
    void ReleaseTexture(Rml::TextureHandle texture) override;

    // Images are decoded only within this budget (none: every image is decoded).
    void set_image_budget(ImageBudget* budget) { image_budget_ = budget; }

private:
    Rml::TextureHandle decode_texture(Rml::Vector2i& dimensions, const Rml::String& source,
                                      const std::vector<std::uint8_t>& data);
    ImageBudget* image_budget_ = nullptr;
};

// Reads a whole file through the toolkit's file interface; empty for files that do not open, are
// empty, are above 256 MiB or read short.
std::vector<std::uint8_t> read_texture_file(const Rml::String& path);

}  // namespace VekMP::Client
