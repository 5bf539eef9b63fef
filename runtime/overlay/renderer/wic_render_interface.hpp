#pragma once
// The overlay's render interface: the renderer plus image decoding for LoadTexture (WebP, PNG,
// JPEG and uncompressed TGA, read through the toolkit's file interface).

#include <vector>

#include "runtime/overlay/renderer/dx12_renderer.hpp"

namespace VekMP::Client {

class WicDx12RenderInterface : public RenderInterface_DX12 {
public:
    WicDx12RenderInterface(std::uintptr_t window, const DX12RendererOptions& options);
    ~WicDx12RenderInterface() override;

    Rml::TextureHandle LoadTexture(Rml::Vector2i& texture_dimensions, const Rml::String& source) override;
};

// Reads a whole file through the toolkit's file interface; empty for files that do not open, are
// empty, are above 256 MiB or read short.
std::vector<std::uint8_t> read_texture_file(const Rml::String& path);

}  // namespace VekMP::Client
