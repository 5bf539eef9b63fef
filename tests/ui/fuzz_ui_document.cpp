// libFuzzer target: loads the input as an RML document (its <style> blocks included), lays it out
// at two sizes and renders it, with a render interface that traps on unbalanced calls. Every file
// a document links (templates, sheets, imports, font faces) reads as the input too, and a fixed
// document with a template, a tab set and data bindings loads it that way.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "ui/core.hpp"

namespace {

// Feeds one fuzz input to the UI library as a document and as the content of every file opened
// through the file interface, then drives layout, rendering and input events over the result.
// Setup runs once and leaves the interfaces in globals; each input then gets its own context,
// which is removed before the final handle check. The render interface draws nothing: it records
// the handles it gives out and aborts on a mismatch, which libFuzzer reports as a crash on that
// input.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "render interface misuse: %s\n", what);
    std::abort();
}

class CheckingRenderInterface : public Rml::RenderInterface {
public:
    // All four kinds draw numbers from the one counter, so a handle of the wrong kind is caught
    // too: if geometry got 1 and a texture 2, releasing geometry 2 fails. Counting starts at 1, so
    // 0 is never handed out.
    std::set<uintptr_t> geometry, textures, filters, shaders;
    uintptr_t next = 1;
    int layers = 0;

    Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> v, Rml::Span<const int> idx) override {
        for (int i : idx)
            if (i < 0 || size_t(i) >= v.size()) Fail("index out of range");
        geometry.insert(next);
        return next++;
    }
    void RenderGeometry(Rml::CompiledGeometryHandle g, Rml::Vector2f, Rml::TextureHandle) override {
        if (!geometry.count(g)) Fail("render of released geometry");
    }
    void ReleaseGeometry(Rml::CompiledGeometryHandle g) override {
        if (!geometry.erase(g)) Fail("double release of geometry");
    }
    Rml::TextureHandle LoadTexture(Rml::Vector2i& dims, const std::string&) override {
        // Any path succeeds with the same 32 x 16 size, so image decorators get past loading
        // whatever name the input gives.
        dims = {32, 16};
        textures.insert(next);
        return next++;
    }
    Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte> data, Rml::Vector2i dims) override {
        // Four bytes per pixel: a 32 x 16 texture must come with exactly 2048 bytes.
        if (data.size() != size_t(dims.x) * size_t(dims.y) * 4) Fail("texture size");
        textures.insert(next);
        return next++;
    }
    void ReleaseTexture(Rml::TextureHandle t) override {
        if (!textures.erase(t)) Fail("double release of texture");
    }
    void EnableScissorRegion(bool) override {}
    void SetScissorRegion(Rml::Rectanglei) override {}
    void EnableClipMask(bool) override {}
    void RenderToClipMask(Rml::ClipMaskOperation, Rml::CompiledGeometryHandle g, Rml::Vector2f) override {
        if (!geometry.count(g)) Fail("clip mask of released geometry");
    }
    void SetTransform(const Rml::Matrix4f*) override {}
    // The handle is the new depth, so the first pushed layer is 1 and a depth is reused after a
    // pop.
    Rml::LayerHandle PushLayer() override { return Rml::LayerHandle(++layers); }
    void CompositeLayers(Rml::LayerHandle, Rml::LayerHandle, Rml::BlendMode,
                         Rml::Span<const Rml::CompiledFilterHandle> f) override {
        for (auto h : f)
            if (!filters.count(h)) Fail("unknown filter");
    }
    void PopLayer() override {
        // Decrements before testing, so a pop at depth 0 gives -1 and fails at once.
        if (--layers < 0) Fail("layer popped twice");
    }
    Rml::CompiledFilterHandle CompileFilter(const std::string&, const Rml::Dictionary&) override {
        filters.insert(next);
        return next++;
    }
    void ReleaseFilter(Rml::CompiledFilterHandle f) override {
        if (!filters.erase(f)) Fail("double release of filter");
    }
    Rml::CompiledShaderHandle CompileShader(const std::string&, const Rml::Dictionary&) override {
        shaders.insert(next);
        return next++;
    }
    void RenderShader(Rml::CompiledShaderHandle s, Rml::CompiledGeometryHandle g, Rml::Vector2f,
                      Rml::TextureHandle) override {
        if (!shaders.count(s) || !geometry.count(g)) Fail("shader or geometry released");
    }
    void ReleaseShader(Rml::CompiledShaderHandle s) override {
        if (!shaders.erase(s)) Fail("double release of shader");
    }
};

// Serves the current input under any path.
class InputFiles : public Rml::FileInterface {
public:
    std::string input;
    // Read position by open handle. Closing erases the entry, after which a read returns 0 bytes
    // and a seek fails.
    std::map<Rml::FileHandle, size_t> pos;
    Rml::FileHandle next = 1;
    Rml::FileHandle Open(const std::string&) override {
        pos[next] = 0;
        return next++;
    }
    void Close(Rml::FileHandle f) override { pos.erase(f); }
    size_t Read(void* buffer, size_t size, Rml::FileHandle f) override {
        auto it = pos.find(f);
        if (it == pos.end()) return 0;
        // The inner min keeps the unsigned subtraction from wrapping. With 10 bytes of input and
        // the position at 8, a read of 4 returns 2 and the next returns 0.
        const size_t n = std::min(size, input.size() - std::min(input.size(), it->second));
        std::memcpy(buffer, input.data() + it->second, n);
        it->second += n;
        return n;
    }
    bool Seek(Rml::FileHandle f, long offset, int origin) override {
        auto it = pos.find(f);
        if (it == pos.end()) return false;
        const long base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? long(it->second) : long(input.size());
        // The end itself is a valid position, so seeking there and calling Tell yields the file's
        // length. A refused seek leaves the position as it was.
        if (base + offset < 0 || base + offset > long(input.size())) return false;
        it->second = size_t(base + offset);
        return true;
    }
    size_t Tell(Rml::FileHandle f) override {
        auto it = pos.find(f);
        return it == pos.end() ? 0 : it->second;
    }
};

class QuietSystem : public Rml::SystemInterface {
public:
    bool LogMessage(Rml::Log::Type, const std::string&) override { return true; }
};

CheckingRenderInterface* g_render = nullptr;
InputFiles* g_files = nullptr;

// The body and the inner template ask for 'window', so they expand only when the input itself
// declares a template of that name.
const char* const kAuthoredDocument =
    "<rml><head><link type='text/template' href='t.rml'/><link type='text/rcss' href='s.rcss'/>"
    "<style>@import 'i.rcss'; @font-face { font-family: F; src: url(f.ttf); }"
    "div { decorator: tiled-horizontal(a b, c, d flip-vertical), ninepatch(a, b, 1 2px); }</style></head>"
    "<body template='window'><tabset><tab>a</tab><panel>b<template src='window'>c</template></panel><tab>d</tab>"
    "<panel>e</panel></tabset><div data-model='m' data-if='x'>{{x}}</div><input type='text'></input></body></rml>";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The interfaces are installed before Initialise, which relies on them, and live for the whole
    // process.
    g_render = new CheckingRenderInterface;
    Rml::SetRenderInterface(g_render);
    Rml::SetSystemInterface(new QuietSystem);
    g_files = new InputFiles;
    Rml::SetFileInterface(g_files);
    Rml::Initialise();
    Rml::LoadFontFace("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string rml(reinterpret_cast<const char*>(data), size);
    // Must be set before either document loads, since their links are read from it during loading.
    g_files->input = rml;
    Rml::Context* context = Rml::CreateContext("fuzz", {640, 480});
    if (Rml::ElementDocument* doc = context->LoadDocumentFromMemory(rml, "/fuzz/doc.rml")) doc->Show();
    if (Rml::ElementDocument* doc = context->LoadDocumentFromMemory(kAuthoredDocument, "/fuzz/authored.rml")) doc->Show();
    context->Update();
    context->Render();
    // Input events driven by the same bytes read backwards: mouse, wheel, keys and text.
    for (size_t i = 0, n = 0; i + 2 < size && n < 96; i += 3, ++n) {
        const uint8_t op = data[size - 1 - i], a = data[size - 2 - i], b = data[size - 3 - i];
        const int mods = b & 0x7f;
        switch (op % 9) {
            // Reaches 765 x 510, so some moves land outside the 640 x 480 context.
            case 0: context->ProcessMouseMove(a * 3, b * 2, 0); break;
            case 1: context->ProcessMouseButtonDown(a % 3, mods); break;
            case 2: context->ProcessMouseButtonUp(a % 3, mods); break;
            case 3: context->ProcessMouseWheel(float(int8_t(a)) / 8.f, 0); break;
            case 4: context->ProcessKeyDown(Rml::Input::KeyIdentifier(a % 180), mods); break;
            case 5: context->ProcessKeyUp(Rml::Input::KeyIdentifier(a % 180), mods); break;
            // Passes b and then a, in their order in the input, as raw bytes that need not be
            // valid UTF-8.
            case 6: context->ProcessTextInput(std::string(reinterpret_cast<const char*>(data + size - 3 - i), 2)); break;
            // The shift spreads one byte over a wide range, including values that are not
            // characters: 0xD8 shifted by 8 is the surrogate 0xD800, and 0xFF shifted by 13 is
            // 0x1FE000, past the last code point.
            case 7: context->ProcessTextInput(char32_t(a) << (b % 14)); break;
            case 8: context->ProcessMouseLeave(); break;
        }
        // A frame runs after every eighth event, so events also meet state changed by earlier ones
        // without a layout in between.
        if (n % 8 == 7) {
            context->Update();
            context->Render();
        }
    }
    context->Update();
    context->Render();
    // The second layout size is empty, which exercises zero-sized boxes and divisions by the
    // context's size.
    context->SetDimensions({0, 0});
    context->Update();
    context->Render();
    if (g_render->layers != 0) Fail("layers left pushed after a frame");
    Rml::RemoveContext("fuzz");
    // Runs only after RemoveContext, because live elements still hold their handles. Textures are
    // left out of this check.
    if (!g_render->geometry.empty() || !g_render->shaders.empty() || !g_render->filters.empty())
        Fail("handles left after the context was removed");
    return 0;
}
