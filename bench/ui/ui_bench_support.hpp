#pragma once
// What the toolkit benchmarks share: a render interface that only counts and a quiet system
// interface with a settable frame clock.

#include <string>

#include "ui/core.hpp"

namespace VekBench {

class NullRender : public Rml::RenderInterface {
public:
    uintptr_t next = 1;
    Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex>, Rml::Span<const int>) override { return next++; }
    void RenderGeometry(Rml::CompiledGeometryHandle, Rml::Vector2f, Rml::TextureHandle) override {}
    void ReleaseGeometry(Rml::CompiledGeometryHandle) override {}
    Rml::TextureHandle LoadTexture(Rml::Vector2i&, const std::string&) override { return 0; }
    Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte>, Rml::Vector2i) override { return next++; }
    void ReleaseTexture(Rml::TextureHandle) override {}
    void EnableScissorRegion(bool) override {}
    void SetScissorRegion(Rml::Rectanglei) override {}
};

class QuietSystem : public Rml::SystemInterface {
public:
    double clock = -1;  // a benchmark's frame clock when set
    double GetElapsedTime() override { return clock >= 0 ? clock : Rml::SystemInterface::GetElapsedTime(); }
    bool LogMessage(Rml::Log::Type, const std::string&) override { return true; }
};

// The toolkit started with the two interfaces and the shipped font, and one 1280 x 720 context.
struct ToolkitSetup {
    NullRender render;
    QuietSystem system;
    Rml::Context* context = nullptr;
    ToolkitSetup() {
        Rml::SetRenderInterface(&render);
        Rml::SetSystemInterface(&system);
        Rml::Initialise();
        Rml::LoadFontFace("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
        context = Rml::CreateContext("bench", {1280, 720});
    }
    ~ToolkitSetup() { Rml::Shutdown(); }
    ToolkitSetup(const ToolkitSetup&) = delete;
    ToolkitSetup& operator=(const ToolkitSetup&) = delete;
};

}  // namespace VekBench
