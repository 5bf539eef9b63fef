// Shared test helpers: a recording render interface, an in-memory file interface, a system
// interface that keeps the log, and a fixture that starts the toolkit with the DejaVu fonts.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "ui/core.hpp"

namespace ui_test {

// One entry of the call log. The constructor lets a callback build it from a name, a handle and a
// detail; region and filter_count keep their defaults unless the callback fills them in
// afterwards.
struct RecordedOp {
    RecordedOp(std::string n, uintptr_t h = 0, std::string d = std::string())
        : name(std::move(n)), handle(h), detail(std::move(d)) {}
    std::string name;
    uintptr_t handle = 0;       // geometry, texture, layer or shader handle involved
    std::string detail;         // filter or shader name, clip operation, ...
    // Set by SetScissorRegion.
    Rml::Rectanglei region;
    // Set by CompositeLayers.
    size_t filter_count = 0;
};

// Logs calls in order and keeps live resources in maps keyed by handle. A resource enters its map
// when created and leaves it when released, so a use after release or a second release fails the
// running test, and whatever remains at the end is a leak.
class RecordingRenderInterface : public Rml::RenderInterface {
public:
    std::vector<RecordedOp> ops;
    std::map<uintptr_t, std::vector<Rml::Vertex>> geometry;  // live geometry
    std::map<uintptr_t, std::string> filters, shaders;
    // ReleaseShader leaves these entries in place, so a test can still read the parameters of a
    // released shader.
    std::map<uintptr_t, Rml::Dictionary> shader_params;
    std::map<uintptr_t, Rml::Vector2i> textures;
    // One counter serves geometry, textures, filters and shaders, so a number stands for one
    // resource across all the maps. It starts at 1 because 0 means "no handle".
    uintptr_t next = 1;
    int layers = 0;
    int max_layers = 0;

    // Drops the log alone. The resource maps and layer counters stay, so releases of earlier
    // resources still match up.
    void Clear() { ops.clear(); }
    int Count(const std::string& name) const {
        int n = 0;
        for (const auto& o : ops) n += o.name == name;
        return n;
    }
    // An empty detail matches any detail. The pointer points into ops, so it is invalid once
    // another call is recorded or Clear runs.
    const RecordedOp* Find(const std::string& name, const std::string& detail = std::string()) const {
        for (const auto& o : ops)
            if (o.name == name && (detail.empty() || o.detail == detail)) return &o;
        return nullptr;
    }
    // Index of the first op with the name at or after `from`, or -1.
    int IndexOf(const std::string& name, size_t from = 0, const std::string& detail = std::string()) const {
        // To check an order of calls, pass the previous result plus 1. A result of -1 passed on
        // unchanged turns into the largest size_t, so the loop is skipped and -1 comes back; -1
        // plus 1 would search from the start again.
        for (size_t i = from; i < ops.size(); ++i)
            if (ops[i].name == name && (detail.empty() || ops[i].detail == detail)) return int(i);
        return -1;
    }

    Rml::CompiledGeometryHandle CompileGeometry(Rml::Span<const Rml::Vertex> v, Rml::Span<const int> idx) override {
        const uintptr_t h = next++;
        // The vertices are kept for tests to inspect by handle; the indices are checked below and
        // then dropped.
        geometry[h] = std::vector<Rml::Vertex>(v.begin(), v.end());
        // With 4 vertices the accepted indices are 0 to 3.
        for (int i : idx) EXPECT_TRUE(i >= 0 && size_t(i) < v.size()) << "index out of range";
        // The indices form a triangle list, three per triangle.
        EXPECT_EQ(idx.size() % 3, 0u);
        ops.push_back({"CompileGeometry", h});
        return h;
    }
    void RenderGeometry(Rml::CompiledGeometryHandle g, Rml::Vector2f, Rml::TextureHandle t) override {
        // A failed EXPECT does not return, so the call is still logged.
        EXPECT_TRUE(geometry.count(g)) << "render of released geometry";
        RecordedOp op{"RenderGeometry", g};
        op.detail = t ? "textured" : "";
        ops.push_back(op);
    }
    void ReleaseGeometry(Rml::CompiledGeometryHandle g) override {
        // erase returns how many entries it removed, so an unknown or already released handle
        // gives 0 and fails.
        EXPECT_TRUE(geometry.erase(g)) << "double release of geometry";
        ops.push_back({"ReleaseGeometry", g});
    }
    Rml::TextureHandle LoadTexture(Rml::Vector2i& dims, const std::string& source) override {
        ops.push_back({"LoadTexture", 0, source});
        // Any source with "missing" in its path acts as a failed load: the attempt is logged, but
        // dims stays as it was and no handle is used up.
        if (source.find("missing") != std::string::npos) return 0;
        // A fixed size is reported without opening the source, so layouts that depend on image
        // size are predictable.
        dims = {32, 16};
        textures[next] = dims;
        return next++;
    }
    Rml::TextureHandle GenerateTexture(Rml::Span<const Rml::byte> data, Rml::Vector2i dims) override {
        // Four bytes per pixel: a 32 by 16 texture needs 2048. Widening before multiplying keeps
        // the product out of int range limits.
        EXPECT_EQ(data.size(), size_t(dims.x) * size_t(dims.y) * 4);
        textures[next] = dims;
        ops.push_back({"GenerateTexture", next});
        return next++;
    }
    void ReleaseTexture(Rml::TextureHandle t) override {
        EXPECT_TRUE(textures.erase(t)) << "double release of texture";
        ops.push_back({"ReleaseTexture", t});
    }
    void EnableScissorRegion(bool enable) override { ops.push_back({"EnableScissorRegion", 0, enable ? "on" : "off"}); }
    void SetScissorRegion(Rml::Rectanglei r) override {
        RecordedOp op{"SetScissorRegion"};
        op.region = r;
        ops.push_back(op);
    }
    void EnableClipMask(bool enable) override { ops.push_back({"EnableClipMask", 0, enable ? "on" : "off"}); }
    void RenderToClipMask(Rml::ClipMaskOperation op, Rml::CompiledGeometryHandle g, Rml::Vector2f) override {
        EXPECT_TRUE(geometry.count(g));
        // Indexed by the enum's value, so the order must follow Set, SetInverse, Intersect in
        // ClipMaskOperation.
        const char* names[] = {"set", "set-inverse", "intersect"};
        ops.push_back({"RenderToClipMask", g, names[int(op)]});
    }
    void SetTransform(const Rml::Matrix4f* m) override { ops.push_back({"SetTransform", 0, m ? "matrix" : "none"}); }
    // The handle is the current depth, not a value from next: push, pop, push returns the same
    // number twice. max_layers keeps the deepest nesting reached.
    Rml::LayerHandle PushLayer() override {
        ++layers;
        max_layers = std::max(max_layers, layers);
        ops.push_back({"PushLayer", uintptr_t(layers)});
        return Rml::LayerHandle(layers);
    }
    void CompositeLayers(Rml::LayerHandle src, Rml::LayerHandle dst, Rml::BlendMode mode,
                         Rml::Span<const Rml::CompiledFilterHandle> f) override {
        RecordedOp op{"CompositeLayers", src, mode == Rml::BlendMode::Blend ? "blend" : "replace"};
        op.filter_count = f.size();
        for (auto h : f) {
            EXPECT_TRUE(filters.count(h)) << "composite with an unknown filter";
            // Filter names are appended in the order given, for example "blend:blur:opacity".
            op.detail += ":" + filters[h];
        }
        (void)dst;
        ops.push_back(op);
    }
    void PopLayer() override {
        EXPECT_GT(layers, 0);
        --layers;
        ops.push_back({"PopLayer"});
    }
    Rml::CompiledFilterHandle CompileFilter(const std::string& name, const Rml::Dictionary& p) override {
        filters[next] = name;
        RecordedOp op{"CompileFilter", next, name};
        // to_string prints six decimals, so a value of 0.5 is logged as "opacity=0.500000", and an
        // absent one as "-1.000000". The filters map holds the bare name, which is what
        // CompositeLayers shows.
        if (name == "opacity") op.detail += "=" + std::to_string(Rml::Get(p, "value", -1.f));
        if (name == "blur") op.detail += "=" + std::to_string(Rml::Get(p, "sigma", -1.f));
        ops.push_back(op);
        return next++;
    }
    // Checked but not logged, as with ReleaseShader; tests see these releases through the maps.
    void ReleaseFilter(Rml::CompiledFilterHandle f) override {
        EXPECT_TRUE(filters.erase(f)) << "double release of filter";
    }
    Rml::CompiledShaderHandle CompileShader(const std::string& name, const Rml::Dictionary& p) override {
        shaders[next] = name;
        shader_params[next] = p;
        ops.push_back({"CompileShader", next, name});
        return next++;
    }
    void RenderShader(Rml::CompiledShaderHandle s, Rml::CompiledGeometryHandle g, Rml::Vector2f, Rml::TextureHandle) override {
        EXPECT_TRUE(shaders.count(s));
        EXPECT_TRUE(geometry.count(g));
        // The logged handle is the shader's, not the geometry's.
        ops.push_back({"RenderShader", s, shaders[s]});
    }
    void ReleaseShader(Rml::CompiledShaderHandle s) override { EXPECT_TRUE(shaders.erase(s)) << "double release of shader"; }
};

// Files served from memory and from the fixture folder.
class TestFileInterface : public Rml::FileInterface {
public:
    std::map<std::string, std::string> files;
    // Each open handle owns its content and a read position.
    std::map<Rml::FileHandle, std::pair<std::string, size_t>> open;
    Rml::FileHandle next = 1;
    // Counts attempts, including those that fail.
    int opens = 0;

    Rml::FileHandle Open(const std::string& path) override {
        ++opens;
        auto it = files.find(path);
        std::string content;
        // Memory wins over disk, so a test can replace a real file by registering its path.
        if (it != files.end()) content = it->second;
        else {
            std::ifstream in(path, std::ios::binary);
            if (!in) return 0;
            std::ostringstream s;
            s << in.rdbuf();
            content = s.str();
        }
        // The content is a copy, so changing files later does not affect a handle already open.
        open[next] = {content, 0};
        return next++;
    }
    void Close(Rml::FileHandle f) override { open.erase(f); }
    size_t Read(void* buffer, size_t size, Rml::FileHandle f) override {
        auto it = open.find(f);
        if (it == open.end() || !buffer) return 0;
        // Cannot wrap, because Seek keeps the position within the content. With 10 bytes and
        // position 8, a request for 4 returns 2.
        const size_t n = std::min(size, it->second.first.size() - it->second.second);
        std::memcpy(buffer, it->second.first.data() + it->second.second, n);
        it->second.second += n;
        return n;
    }
    bool Seek(Rml::FileHandle f, long offset, int origin) override {
        auto it = open.find(f);
        if (it == open.end()) return false;
        const long len = long(it->second.first.size());
        const long base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? long(it->second.second) : len;
        const long pos = base + offset;
        // The end itself is a valid position, so seeking to the end and calling Tell yields the
        // length. A refused seek leaves the position unchanged.
        if (pos < 0 || pos > len) return false;
        it->second.second = size_t(pos);
        return true;
    }
    size_t Tell(Rml::FileHandle f) override {
        auto it = open.find(f);
        return it == open.end() ? 0 : it->second.second;
    }
};

class LogSystemInterface : public Rml::SystemInterface {
public:
    std::vector<std::pair<Rml::Log::Type, std::string>> messages;
    double clock = -1;  // a test's frame clock when set
    // 0 counts as set, so a test can start its clock there; a negative value falls back to real
    // time.
    double GetElapsedTime() override { return clock >= 0 ? clock : Rml::SystemInterface::GetElapsedTime(); }
    bool LogMessage(Rml::Log::Type type, const std::string& message) override {
        messages.emplace_back(type, message);
        // True lets RmlUi carry on; false would ask it to break into the debugger.
        return true;
    }
    bool Logged(const std::string& fragment) const {
        for (const auto& m : messages)
            if (m.second.find(fragment) != std::string::npos) return true;
        return false;
    }
};

inline std::string FixturePath(const std::string& name) { return std::string(VEK_SOURCE_DIR) + "/tests/fixtures/ui/" + name; }

// The interfaces are members, so they outlive the Shutdown call in TearDown, which still calls
// into them. Each test gets a fresh fixture and with it empty logs and maps.
class UiTest : public ::testing::Test {
protected:
    RecordingRenderInterface render;
    TestFileInterface files;
    LogSystemInterface system;
    Rml::Context* context = nullptr;

    void SetUp() override {
        // The toolkit keeps plain pointers to these, and they must be in place before Initialise.
        Rml::SetRenderInterface(&render);
        Rml::SetFileInterface(&files);
        Rml::SetSystemInterface(&system);
        ASSERT_TRUE(Rml::Initialise());
        for (const char* f : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"})  // both in fonts-dejavu-core
            ASSERT_TRUE(Rml::LoadFontFace(std::string("/usr/share/fonts/truetype/dejavu/") + f)) << f;
        context = Rml::CreateContext("test", {1280, 720});
        ASSERT_NE(context, nullptr);
    }
    void TearDown() override {
        // Shutdown must come before the checks, since it destroys the contexts and releases what
        // they still hold. context dangles from here on.
        Rml::Shutdown();
        EXPECT_TRUE(render.geometry.empty()) << "geometry leaked: " << render.geometry.size();
        EXPECT_TRUE(render.textures.empty()) << "textures leaked: " << render.textures.size();
        EXPECT_TRUE(render.filters.empty()) << "filters leaked";
        EXPECT_TRUE(render.shaders.empty()) << "shaders leaked";
    }

    Rml::ElementDocument* Load(const std::string& fixture) {
        Rml::ElementDocument* doc = context->LoadDocument(FixturePath(fixture));
        if (doc) doc->Show();
        // Update runs styling and layout, so element boxes can be read as soon as Load returns.
        context->Update();
        return doc;
    }
    Rml::ElementDocument* LoadText(const std::string& rml, const std::string& url = "/mem/doc.rml") {
        // Registering the text under url makes the file interface serve it from memory. Reusing a
        // url replaces the earlier text.
        files.files[url] = rml;
        Rml::ElementDocument* doc = context->LoadDocument(url);
        if (doc) doc->Show();
        context->Update();
        return doc;
    }
};

// An empty id stands for the document itself; a negative w or h leaves that size unchecked.
struct BoxCase {
    const char* id;
    float x, y, w, h;
};

inline void ExpectBoxes(Rml::ElementDocument* doc, const std::vector<BoxCase>& cases, float tolerance = 0.01f) {
    for (const BoxCase& c : cases) {
        Rml::Element* e = c.id[0] ? doc->GetElementById(c.id) : doc;
        // Returns from this helper alone: the remaining cases are skipped, but the calling test
        // continues.
        ASSERT_NE(e, nullptr) << c.id;
        const Rml::Vector2f p = e->GetAbsoluteOffset(Rml::BoxArea::Border);
        const Rml::Vector2f s = e->GetBoxSize(Rml::BoxArea::Border);
        EXPECT_NEAR(p.x, c.x, tolerance) << "x of #" << c.id;
        EXPECT_NEAR(p.y, c.y, tolerance) << "y of #" << c.id;
        if (c.w >= 0) {
            EXPECT_NEAR(s.x, c.w, tolerance) << "width of #" << c.id;
        }
        if (c.h >= 0) {
            EXPECT_NEAR(s.y, c.h, tolerance) << "height of #" << c.id;
        }
    }
}

}  // namespace ui_test
