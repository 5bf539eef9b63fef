// A hold on a font face loaded by a style sheet.
#pragma once

namespace Rml {
namespace Detail {

// A hold on a face loaded by an @font-face rule: the style sheets that name the face keep one
// each, and the face goes (ReleaseUnheldFaces) once no hold is left.
class FontFaceHold {
public:
    explicit FontFaceHold(int face);
    FontFaceHold(const FontFaceHold& other) : FontFaceHold(other.face_) {}
    FontFaceHold& operator=(const FontFaceHold&) = delete;
    ~FontFaceHold();
    int Face() const { return face_; }

private:
    int face_;
};

}  // namespace Detail
}  // namespace Rml
