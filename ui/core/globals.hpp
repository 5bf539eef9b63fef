// Global state of the toolkit: installed interfaces, bounded logging, files and images.
#pragma once

#include <cstdint>

#include "ui/core.hpp"
#include "ui/core/limits.hpp"
#include "ui/text/utf8.hpp"

namespace Rml {
namespace Detail {

SystemInterface* System();
FileInterface* Files();
RenderInterface* Renderer();
// The text field budget set by SetTextFieldBudget, null without one.
TextFieldBudget* GetTextFieldBudget();
// Bounds the log lines written while it lives (the outermost one counts): a hostile document
// must not flood the log with one line per error. The rest are counted in one closing line.
class LogBudget {
public:
    // report: whether the count of suppressed messages is logged at the end.
    explicit LogBudget(int lines, bool report = true);
    ~LogBudget();
    LogBudget(const LogBudget&) = delete;
    LogBudget& operator=(const LogBudget&) = delete;

private:
    bool outer_ = false;
    bool report_ = true;
};
constexpr int kMaxLogLinesPerLoad = 200;

// Reads a whole file; a file longer than max_bytes is not read and `too_large` is set.
bool LoadFileText(const String& path, String& out, size_t max_bytes = SIZE_MAX, bool* too_large = nullptr);
String JoinPath(const String& base, const String& path);
// Loads a font file named by a style sheet under a family (empty: its own) once; the face's id,
// -1 when it is not loaded. The caller takes a FontFaceHold on it.
int LoadFontFile(const String& path, const String& family, int weight);
// Releases the sheet faces no style sheet holds any more, after the elements using them let go.
void ReleaseUnheldFontFaces();
// Textures loaded by path, cached by the joined path and shared by the documents that show them.
TextureHandle GetImageTexture(const String& path, const Element* document, Vector2i& dimensions);
// Drops the document's hold on its images; an image no document shows any more is released.
void ReleaseDocumentImages(const Element* document);
void ReleaseImageTextures();

}  // namespace Detail
}  // namespace Rml
