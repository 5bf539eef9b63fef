#pragma once
// The overlay's renderer: the toolkit's render interface on the GPU layer (platform/gpu),
// presenting premultiplied colour through a composed swap chain so the game shows through.

#include <cstdint>
#include <memory>

#include "ui/interfaces.hpp"

namespace VekMP::Gpu {
class Device;
class SwapChain;
class PresentSurface;
}  // namespace VekMP::Gpu

struct DX12RendererOptions {
    std::uint8_t vsync = 1;
    std::uint8_t msaa_sample_count = 1;
    std::uint8_t transparent = 1;
};

class RenderInterface_DX12 : public Rml::RenderInterface {
public:
    RenderInterface_DX12(std::uintptr_t window, const DX12RendererOptions& options);
    ~RenderInterface_DX12() override;
    RenderInterface_DX12(const RenderInterface_DX12&) = delete;
    RenderInterface_DX12& operator=(const RenderInterface_DX12&) = delete;

    // Frame operations, in this order each frame: PrepareFrame, ClearFrame, (toolkit rendering),
    // PresentFrame. ResizeViewport between frames.
    bool HasDevice() const;
    void ResizeViewport(int width, int height);
    void PrepareFrame();
    void ClearFrame();
    void PresentFrame();

    Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> vertices,
                                                Rml::Span<const int> indices) override;
    void RenderGeometry(Rml::CompiledGeometryHandle geometry, Rml::Vector2f translation,
                        Rml::TextureHandle texture) override;
    void ReleaseGeometry(Rml::CompiledGeometryHandle geometry) override;
    Rml::TextureHandle LoadTexture(Rml::Vector2i& texture_dimensions, const Rml::String& source) override;
    Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte> source, Rml::Vector2i source_dimensions) override;
    void ReleaseTexture(Rml::TextureHandle texture) override;
    void EnableScissorRegion(bool enable) override;
    void SetScissorRegion(Rml::Rectanglei region) override;
    void EnableClipMask(bool enable) override;
    void RenderToClipMask(Rml::ClipMaskOperation operation, Rml::CompiledGeometryHandle geometry,
                          Rml::Vector2f translation) override;
    void SetTransform(const Rml::Matrix4f* transform) override;
    Rml::LayerHandle PushLayer() override;
    void CompositeLayers(Rml::LayerHandle source, Rml::LayerHandle destination, Rml::BlendMode blend_mode,
                         Rml::Span<const Rml::CompiledFilterHandle> filters) override;
    void PopLayer() override;
    Rml::TextureHandle SaveLayerAsTexture() override;
    Rml::CompiledFilterHandle SaveLayerAsMaskImage() override;
    Rml::CompiledFilterHandle CompileFilter(const Rml::String& name, const Rml::Dictionary& parameters) override;
    void ReleaseFilter(Rml::CompiledFilterHandle filter) override;
    Rml::CompiledShaderHandle CompileShader(const Rml::String& name, const Rml::Dictionary& parameters) override;
    void RenderShader(Rml::CompiledShaderHandle shader, Rml::CompiledGeometryHandle geometry,
                      Rml::Vector2f translation, Rml::TextureHandle texture) override;
    void ReleaseShader(Rml::CompiledShaderHandle shader) override;

    // For tests and tools: the device (validation messages), the swap chain (present flags), and
    // waiting until the GPU finished everything submitted.
    VekMP::Gpu::Device* device() const;
    VekMP::Gpu::SwapChain* swap_chain() const;
    void WaitForIdle();
    // Number of shader-resource descriptors in use.
    int UsedShaderResourceDescriptors() const;
    // Descriptors a new texture may still take (those of the frame's own targets are kept apart).
    int FreeTextureDescriptors() const;
    // Descriptors a new image may still take (fewer: the glyph atlas keeps some whatever images take).
    int FreeImageDescriptors() const;

    struct State;

protected:
    // GenerateTexture for an image: it may not take the descriptors kept for generated textures.
    Rml::TextureHandle GenerateImageTexture(Rml::Span<const Rml::byte> source, Rml::Vector2i source_dimensions);
    std::unique_ptr<State> s_;
};
