// Global state, the log, default interfaces and context registry.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "ui/core/context_impl.hpp"
#include "ui/render/render.hpp"
#include "ui/text/font.hpp"

namespace Rml {

using namespace Detail;

namespace {

// Keeps the toolkit's process-wide state in one object that G() builds on first use, and runs
// start-up, shutdown, logging, file loading, image sharing and the context registry on it. Calls
// go through the installed interfaces; without one, the system and file interfaces fall back to
// built-in defaults, while the renderer stays null and callers must test for it. Initialise must
// succeed before CreateContext, and Shutdown takes things down in reverse, since contexts, images
// and fonts still need the renderer. Images belong to the documents that show them and sheet fonts
// to their holders, so both go when the last user does. The log helpers share one line budget.
class DefaultFileInterface final : public FileInterface {
public:
    // A failed fopen gives a null pointer and so handle 0, which callers test for "not opened".
    // Binary mode matters because LoadFile compares the byte count of Length with that of Read,
    // and text mode may translate line ends on some platforms.
    FileHandle Open(const String& path) override { return FileHandle(std::fopen(path.c_str(), "rb")); }
    void Close(FileHandle f) override { if (f) std::fclose(reinterpret_cast<FILE*>(f)); }
    size_t Read(void* buffer, size_t size, FileHandle f) override {
        return f && buffer ? std::fread(buffer, 1, size, reinterpret_cast<FILE*>(f)) : 0;
    }
    bool Seek(FileHandle f, long offset, int origin) override {
        return f && std::fseek(reinterpret_cast<FILE*>(f), offset, origin) == 0;
    }
    size_t Tell(FileHandle f) override {
        if (!f) return 0;
        // ftell returns -1 on failure; cast straight to size_t that would become a huge length, so
        // it is reported as 0.
        const long p = std::ftell(reinterpret_cast<FILE*>(f));
        return p < 0 ? 0 : size_t(p);
    }
};

struct Globals {
    // The interface and budget pointers are borrowed: nothing here deletes them. A null system or
    // files means the default member below is used.
    SystemInterface* system = nullptr;
    FileInterface* files = nullptr;
    RenderInterface* render = nullptr;
    // Null means style sheets share the fixed limit of kMaxSheetFontFaces; once set, this object
    // decides on the number of faces instead.
    FontFaceBudget* font_budget = nullptr;
    TextFieldBudget* text_field_budget = nullptr;
    SystemInterface default_system;
    DefaultFileInterface default_files;
    bool initialised = false;
    // Owned through pointers, so a Context keeps its address when the vector grows or another one
    // is erased.
    Vector<UniquePtr<Context>> contexts;
    // An image is loaded once for all documents that show it and released with the last of them.
    struct Image {
        // 0 records a load that failed.
        TextureHandle handle;
        Vector2i size;
        // Used as identities and not dereferenced here. A document appears once however many of
        // its elements show the image, so one removal ends its hold.
        Vector<const Element*> documents;
    };
    std::unordered_map<String, Image> images;
};

// A function-local static is built on the first call, so the state is ready even when used from
// another file's static initialiser.
Globals& G() {
    static Globals g;
    return g;
}

// Tries a stack buffer first and allocates only for long text. The first pass works on a copy
// because vsnprintf uses up its va_list, and the second pass needs args intact. With n = 1024 the
// text and its terminator no longer fit in 1024 bytes, so a string of 1025 is filled and then cut
// to 1024.
String Format(const char* format, va_list args) {
    char buffer[1024];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    if (n < 0) return String();
    if (size_t(n) < sizeof buffer) return String(buffer, size_t(n));
    String s(size_t(n) + 1, '\0');
    std::vsnprintf(s.data(), s.size(), format, args);
    s.resize(size_t(n));
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Log

namespace {
// Both values are plain globals, so one budget covers the messages of all loads nested inside it.
int g_log_budget = -1;  // lines left in the current LogBudget, -1 outside one
int g_log_suppressed = 0;
}  // namespace

Detail::LogBudget::LogBudget(int lines, bool report) : report_(report) {
    // A budget is running already: this object stays inner, changes nothing, and its lines count
    // against the outer one.
    if (g_log_budget >= 0) return;
    outer_ = true;
    g_log_budget = lines;
    g_log_suppressed = 0;
}

Detail::LogBudget::~LogBudget() {
    if (!outer_) return;
    // Lifted before the closing message, which would otherwise be suppressed itself when the
    // budget has run down to 0.
    g_log_budget = -1;
    if (report_ && g_log_suppressed > 0) Log::Message(Log::LT_WARNING, "%d further messages suppressed.", g_log_suppressed);
}

// With LogBudget(2) the first two messages are written and take the budget to 0; the third is only
// counted, before any formatting is done. At -1 neither test applies and the log is unbounded.
void Log::Message(Type type, const char* format, ...) {
    if (g_log_budget == 0) {
        ++g_log_suppressed;
        return;
    }
    if (g_log_budget > 0) --g_log_budget;
    va_list args;
    va_start(args, format);
    const String text = Format(format, args);
    va_end(args);
    // Falls back to the default so that messages also appear before an interface is installed and
    // after Shutdown has cleared it.
    SystemInterface* s = G().system ? G().system : &G().default_system;
    s->LogMessage(type, text);
}

void Log::ParseError(const String& filename, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const String text = Format(format, args);
    va_end(args);
    // Goes through Message, so the line is charged to the budget there, once. The finished text is
    // passed as an argument and not as the format, so a percent sign in it is harmless.
    Message(LT_ERROR, "%s:%d: %s", filename.c_str(), line, text.c_str());
}

// ---------------------------------------------------------------------------------------------
// Default interface behaviour

SystemInterface::~SystemInterface() = default;

// Seconds since the first call, which itself returns about 0. The steady clock does not jump when
// the system time is changed.
double SystemInterface::GetElapsedTime() {
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int SystemInterface::TranslateString(String& translated, const String& input) {
    translated = input;
    return 0;
}

namespace {
// A colon as second character counts as a drive, so "C:img.png" is taken as absolute even without
// a slash.
bool IsAbsolute(const String& p) {
    return !p.empty() && (p[0] == '/' || p[0] == '\\' || (p.size() > 1 && p[1] == ':'));
}

String NormalisePath(const String& path) {
    // Resolves "." and ".." segments; keeps a leading root and a drive prefix.
    String prefix;
    String rest = path;
    for (char& c : rest)
        if (c == '\\') c = '/';
    if (rest.size() > 1 && rest[1] == ':') { prefix = rest.substr(0, 2); rest = rest.substr(2); }
    const bool rooted = !rest.empty() && rest[0] == '/';
    Vector<String> parts;
    size_t i = 0;
    // The bound includes rest.size() so that a path ending in a slash or an empty one ends cleanly
    // on an empty segment.
    while (i <= rest.size()) {
        size_t j = rest.find('/', i);
        if (j == String::npos) j = rest.size();
        const String seg = rest.substr(i, j - i);
        if (seg == "..") {
            // A ".." with nothing left to pop is kept in a relative path ("../x" stays) but
            // dropped at a root ("/../x" gives "/x"). A kept ".." is not popped by the next one,
            // so "../../x" survives.
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(seg);
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    String out = prefix + (rooted ? "/" : "");
    for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
    return out;
}
}  // namespace

// Resolves path against the folder of the document: "ui/menu/main.rml" with "../img/a.png" gives
// "ui/menu/" + "../img/a.png", normalised to "ui/img/a.png". A document path without a slash has
// no folder, and path is then used alone.
void SystemInterface::JoinPath(String& translated_path, const String& document_path, const String& path) {
    if (IsAbsolute(path)) {
        translated_path = NormalisePath(path);
        return;
    }
    String dir = document_path;
    for (char& c : dir)
        if (c == '\\') c = '/';
    const size_t slash = dir.rfind('/');
    dir = slash == String::npos ? String() : dir.substr(0, slash + 1);
    translated_path = NormalisePath(dir + path);
}

bool SystemInterface::LogMessage(Log::Type type, const String& message) {
    static const char* names[] = {"Always", "Error", "Assert", "Warning", "Info", "Debug"};
    // The table is indexed by the type's value, so it must follow the order of Log::Type and grow
    // with it; values outside the range print "?".
    const char* name = type >= 0 && type < Log::LT_MAX ? names[type] : "?";
    std::fprintf(stderr, "[%s] %s\n", name, message.c_str());
    return true;
}

void SystemInterface::SetMouseCursor(const String&) {}
void SystemInterface::SetClipboardText(const String&) {}
void SystemInterface::GetClipboardText(String&) {}
void SystemInterface::ActivateKeyboard(Vector2f, float) {}
void SystemInterface::DeactivateKeyboard() {}

FileInterface::~FileInterface() = default;

// Measures by seeking to the end and then restores the old position, so the caller can read on
// from where it was. A file that cannot seek counts as length 0.
size_t FileInterface::Length(FileHandle file) {
    const size_t current = Tell(file);
    if (!Seek(file, 0, SEEK_END)) return 0;
    const size_t length = Tell(file);
    Seek(file, long(current), SEEK_SET);
    return length;
}

// Succeeds only when the whole measured length was read. An empty file is a success with empty
// data; after a short read out_data is cleared so that no partial content is left.
bool FileInterface::LoadFile(const String& path, String& out_data) {
    const FileHandle f = Open(path);
    if (!f) return false;
    const size_t length = Length(f);
    out_data.assign(length, '\0');
    const size_t read = length ? Read(out_data.data(), length, f) : 0;
    Close(f);
    if (read != length) {
        out_data.clear();
        return false;
    }
    return true;
}

RenderInterface::~RenderInterface() = default;
FontFaceBudget::~FontFaceBudget() = default;
TextFieldBudget::~TextFieldBudget() = default;
// The drawing features from here to ReleaseShader are optional for a renderer: the defaults do
// nothing or return handle 0.
void RenderInterface::EnableClipMask(bool) {}
void RenderInterface::RenderToClipMask(ClipMaskOperation, CompiledGeometryHandle, Vector2f) {}
void RenderInterface::SetTransform(const Matrix4f*) {}
LayerHandle RenderInterface::PushLayer() { return 0; }
void RenderInterface::CompositeLayers(LayerHandle, LayerHandle, BlendMode, Span<const CompiledFilterHandle>) {}
void RenderInterface::PopLayer() {}
TextureHandle RenderInterface::SaveLayerAsTexture() { return 0; }
CompiledFilterHandle RenderInterface::SaveLayerAsMaskImage() { return 0; }
CompiledFilterHandle RenderInterface::CompileFilter(const String&, const Dictionary&) { return 0; }
void RenderInterface::ReleaseFilter(CompiledFilterHandle) {}
CompiledShaderHandle RenderInterface::CompileShader(const String&, const Dictionary&) { return 0; }
void RenderInterface::RenderShader(CompiledShaderHandle, CompiledGeometryHandle, Vector2f, TextureHandle) {}
void RenderInterface::ReleaseShader(CompiledShaderHandle) {}

TextInputContext::~TextInputContext() = default;
TextInputHandler::~TextInputHandler() = default;
void TextInputHandler::OnActivate(TextInputContext*) {}
void TextInputHandler::OnDeactivate(TextInputContext*) {}
void TextInputHandler::OnDestroy(TextInputContext*) {}

// Numbers use %g, which keeps six significant digits: 0.5 gives "0.5" and 1234567 gives
// "1.23457e+06". A vector becomes "3, 4". A type not listed here gives an empty string.
String VariantToString(const Variant& v) {
    const auto& s = v.storage();
    char buf[64];
    if (auto p = std::get_if<String>(&s)) return *p;
    if (auto p = std::get_if<bool>(&s)) return *p ? "true" : "false";
    if (auto p = std::get_if<int>(&s)) return std::to_string(*p);
    if (auto p = std::get_if<float>(&s)) { std::snprintf(buf, sizeof buf, "%g", double(*p)); return buf; }
    if (auto p = std::get_if<Vector2f>(&s)) { std::snprintf(buf, sizeof buf, "%g, %g", double(p->x), double(p->y)); return buf; }
    return String();
}

float VariantToFloat(const Variant& v, float fallback) {
    const auto& s = v.storage();
    if (auto p = std::get_if<float>(&s)) return *p;
    if (auto p = std::get_if<int>(&s)) return float(*p);
    if (auto p = std::get_if<bool>(&s)) return *p ? 1.f : 0.f;
    if (auto p = std::get_if<String>(&s)) {
        char* end = nullptr;
        // strtof reads the longest numeric start, so "12px" gives 12. When it consumes nothing, as
        // for "abc", end stays at the beginning and the fallback is returned.
        const float f = std::strtof(p->c_str(), &end);
        return end != p->c_str() ? f : fallback;
    }
    return fallback;
}

// ---------------------------------------------------------------------------------------------
// Detail helpers

namespace Detail {

SystemInterface* System() { return G().system ? G().system : &G().default_system; }
FileInterface* Files() { return G().files ? G().files : &G().default_files; }
RenderInterface* Renderer() { return G().render; }

// With a limit the file is opened once to measure it and again to load it. too_large lets a caller
// tell a refused file from one that could not be opened; it is reset first, so it is valid on
// every return.
bool LoadFileText(const String& path, String& out, size_t max_bytes, bool* too_large) {
    if (too_large) *too_large = false;
    if (path.empty()) return false;
    FileInterface* files = Files();
    if (max_bytes != SIZE_MAX) {
        // Checked before reading, so an oversized file is never held in memory.
        const FileHandle f = files->Open(path);
        if (!f) return false;
        const size_t length = files->Length(f);
        files->Close(f);
        if (length > max_bytes) {
            if (too_large) *too_large = true;
            return false;
        }
    }
    return files->LoadFile(path, out);
}

String JoinPath(const String& base, const String& path) {
    String out;
    System()->JoinPath(out, base, path);
    return out;
}

// The path is the cache key and must be joined already, or one image would be loaded under several
// names. A hit adds the document to the users and needs no renderer call. The caller does not own
// the handle; ReleaseDocumentImages gives it back.
TextureHandle GetImageTexture(const String& path, const Element* document, Vector2i& dimensions) {
    auto it = G().images.find(path);
    if (it != G().images.end()) {
        auto& users = it->second.documents;
        if (std::find(users.begin(), users.end(), document) == users.end()) users.push_back(document);
        dimensions = it->second.size;
        return it->second.handle;
    }
    RenderInterface* ri = Renderer();
    // Nothing is cached without a renderer, so a later call can still load the image.
    if (!ri) return 0;
    Vector2i size;
    const TextureHandle h = ri->LoadTexture(size, path);
    if (!h) Log::Message(Log::LT_WARNING, "Could not load image '%s'.", path.c_str());
    // A failed load is remembered too, so it is tried (and logged) once while its documents live.
    G().images[path] = {h, size, {document}};
    dimensions = size;
    return h;
}

// Walks the whole cache, since a document keeps no list of its images. With users {A, B},
// releasing A leaves the texture loaded and releasing B then frees it.
void ReleaseDocumentImages(const Element* document) {
    RenderInterface* ri = Renderer();
    auto& images = G().images;
    for (auto it = images.begin(); it != images.end();) {
        auto& users = it->second.documents;
        users.erase(std::remove(users.begin(), users.end(), document), users.end());
        if (!users.empty()) {
            ++it;
            continue;
        }
        if (it->second.handle && ri) ri->ReleaseTexture(it->second.handle);
        // erase returns the next entry; advancing the erased iterator would be invalid.
        it = images.erase(it);
    }
}

// Empties the cache whoever still uses it; the next GetImageTexture for a path loads it afresh.
void ReleaseImageTextures() {
    RenderInterface* ri = Renderer();
    for (auto& [path, img] : G().images)
        if (img.handle && ri) ri->ReleaseTexture(img.handle);
    G().images.clear();
}

}  // namespace Detail

// ---------------------------------------------------------------------------------------------
// Entry points

bool Initialise() {
    Globals& g = G();
    // Repeated calls succeed without effect. After a font engine failure the flag stays false, so
    // the call can be tried again.
    if (g.initialised) return true;
    if (!FontEngine::Get().Initialise()) {
        Log::Message(Log::LT_ERROR, "Could not initialise the font engine.");
        return false;
    }
    g.initialised = true;
    return true;
}

void Shutdown() {
    Globals& g = G();
    if (!g.initialised) return;
    // Contexts go first: destroying their elements releases geometry through the renderer and
    // drops images from the cache. Remaining images and the fonts follow, and the interface
    // pointers are cleared last because these steps use them. An application that initialises
    // again must install its interfaces again.
    g.contexts.clear();
    ReleaseImageTextures();
    FontEngine::Get().Shutdown(Renderer());
    g.initialised = false;
    g.font_budget = nullptr;
    g.text_field_budget = nullptr;
    g.files = nullptr;
    g.system = nullptr;
    g.render = nullptr;
}

// The object must outlive its use here, which lasts through Shutdown.
void SetSystemInterface(SystemInterface* s) { G().system = s; }
// Returns just what was set, so null while the default is in use; GetFileInterface below returns
// the default instead.
SystemInterface* GetSystemInterface() { return G().system; }
void SetFileInterface(FileInterface* f) { G().files = f; }
FileInterface* GetFileInterface() { return G().files ? G().files : &G().default_files; }
void SetRenderInterface(RenderInterface* r) { G().render = r; }
RenderInterface* GetRenderInterface() { return G().render; }
void SetFontFaceBudget(FontFaceBudget* budget) { G().font_budget = budget; }
void SetTextFieldBudget(TextFieldBudget* budget) { G().text_field_budget = budget; }
namespace Detail {
TextFieldBudget* GetTextFieldBudget() { return G().text_field_budget; }
}  // namespace Detail

// Returns null on refusal. The registry owns the result, which stays valid until RemoveContext or
// Shutdown. Names must be unique because lookup and removal go by name.
Context* CreateContext(const String& name, Vector2i dimensions, RenderInterface* ri, TextInputHandler* tih) {
    Globals& g = G();
    if (!g.initialised) {
        Log::Message(Log::LT_ERROR, "Cannot create context '%s' before Rml::Initialise.", name.c_str());
        return nullptr;
    }
    if (GetContext(name)) {
        Log::Message(Log::LT_WARNING, "Context '%s' already exists.", name.c_str());
        return nullptr;
    }
    if (ri && g.render && ri != g.render)
        Log::Message(Log::LT_WARNING, "Context '%s' uses a render interface other than the global one.", name.c_str());
    // A context may do without its own renderer only if a global one exists at this moment.
    if (!ri && !g.render) {
        Log::Message(Log::LT_ERROR, "Cannot create context '%s' without a render interface.", name.c_str());
        return nullptr;
    }
    g.contexts.push_back(std::make_unique<Context>(name, dimensions, ri, tih));
    return g.contexts.back().get();
}

bool RemoveContext(const String& name) {
    auto& cs = G().contexts;
    for (auto it = cs.begin(); it != cs.end(); ++it)
        if ((*it)->GetName() == name) {
            cs.erase(it);
            // The erased context may have held the last style sheets using some font faces, so
            // this must come after the erase.
            ReleaseUnheldFontFaces();
            return true;
        }
    return false;
}

Context* GetContext(const String& name) {
    for (auto& c : G().contexts)
        if (c->GetName() == name) return c.get();
    return nullptr;
}

// Indices are positions in creation order and move down when an earlier context is removed; out of
// range gives null.
Context* GetContext(int index) {
    auto& cs = G().contexts;
    return index >= 0 && size_t(index) < cs.size() ? cs[size_t(index)].get() : nullptr;
}

int GetNumContexts() { return int(G().contexts.size()); }

// For faces the application loads itself: neither the size limit nor the face budget of
// LoadFontFile is applied.
bool LoadFontFace(const String& file_path, bool fallback_face, int weight) {
    String data;
    if (!LoadFileText(file_path, data)) {
        Log::Message(Log::LT_ERROR, "Failed to load font face from '%s'.", file_path.c_str());
        return false;
    }
    return FontEngine::Get().AddFace(std::move(data), String(), fallback_face, weight, file_path) >= 0;
}

namespace Detail {
// A face already loaded for this path and family is returned first and costs no budget. A new one
// must pass the count limit or the budget, and in both cases the size limit. Every path that
// opened the file closes it before returning.
int LoadFontFile(const String& path, const String& family, int weight) {
    FontEngine& fonts = FontEngine::Get();
    if (const int face = fonts.FindSheetFace(path, family); face >= 0) return face;
    FontFaceBudget* budget = G().font_budget;
    if (!budget && fonts.SheetFaceCount() >= size_t(kMaxSheetFontFaces)) {
        Log::Message(Log::LT_ERROR, "Style sheets loaded %d font faces already; '%s' is not loaded.", kMaxSheetFontFaces, path.c_str());
        return -1;
    }
    // The size is checked before the file is read, so a refused file is never copied; the file is
    // opened once (an application's file interface may read and check it whole on every open).
    FileInterface* files = Files();
    const FileHandle f = path.empty() ? FileHandle(0) : files->Open(path);
    if (!f) return -1;
    const size_t length = files->Length(f);
    bool admitted = length <= kMaxFontFileBytes;
    if (!admitted)
        Log::Message(Log::LT_ERROR, "Font file '%s' is larger than %zu bytes; not loaded.", path.c_str(), kMaxFontFileBytes);
    else if (budget)
        admitted = budget->AdmitFontFace(path, length);
    String data;
    if (admitted) {
        data.assign(length, '\0');
        // A short read counts as refused, so a truncated font does not reach the engine.
        admitted = (length ? files->Read(data.data(), length, f) : 0) == length;
    }
    files->Close(f);
    if (!admitted) return -1;
    const int face = fonts.AddFace(std::move(data), family, false, weight, path, true);
    // Reported only for a face that really exists; ReleaseUnheldFontFaces makes the matching
    // FontFaceReleased call.
    if (face >= 0 && budget) budget->FontFaceLoaded(face, path, length);
    return face;
}

namespace {
// Drops the element's pointers into the instances that are about to go: it takes a face again
// at its next layout.
void ForgetFonts(Element* e, const Vector<const FontInstance*>& doomed) {
    ElementState& st = S(e);
    const auto gone = [&](const void* p) { return p && std::find(doomed.begin(), doomed.end(), p) != doomed.end(); };
    if (gone(st.font) || gone(st.text_runs_key)) {
        st.font = nullptr;
        st.text_runs.clear();
        st.text_runs_key = nullptr;
        MarkLayoutDirty(e);
    }
    for (auto& c : st.children) ForgetFonts(c.get(), doomed);
}
}  // namespace

void ReleaseUnheldFontFaces() {
    FontEngine& fonts = FontEngine::Get();
    if (!fonts.HasUnheldFaces()) return;
    const Vector<const FontInstance*> doomed = fonts.UnheldInstances();
    if (!doomed.empty())
        for (auto& c : G().contexts) ForgetFonts(c->GetRootElement(), doomed);
    // Runs after the elements of all contexts have let go, since it frees the instances they
    // pointed to. The callback tells the budget of each released face.
    fonts.ReleaseUnheldFaces(Renderer(), [](int face) {
        if (G().font_budget) G().font_budget->FontFaceReleased(face);
    });
}
}  // namespace Detail

bool LoadFontFace(Span<const byte> data, const String& family, bool fallback_face, int weight) {
    return FontEngine::Get().AddFace(String(reinterpret_cast<const char*>(data.data()), data.size()), family,
                                     fallback_face, weight, "[memory]") >= 0;
}

// Geometry goes before the images and glyph textures. The documents are the root's children, so
// the pass starts at them.
void ReleaseTextures() {
    RenderInterface* ri = Renderer();
    for (auto& c : G().contexts)
        for (auto& d : S(c->GetRootElement()).children) ReleaseElementGeometry(d.get(), ri, true);
    ReleaseImageTextures();
    FontEngine::Get().ReleaseTextures(ri);
}

}  // namespace Rml
