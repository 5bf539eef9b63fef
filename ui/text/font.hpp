// Font faces through FreeType, glyph atlases and text measurement.
#pragma once

#include "ui/dom/element_state.hpp"
#include "ui/text/font_face_hold.hpp"

namespace Rml {
namespace Detail {

struct Glyph {
    float advance = 0;
    int left = 0, top = 0;        // bitmap offset from the pen position (top is above the baseline)
    int width = 0, height = 0;    // bitmap size
    int page = -1;                // atlas page, -1 for no bitmap
    int atlas_x = 0, atlas_y = 0;
    int face = 0;                 // index of the face the glyph came from (for kerning)
    unsigned index = 0;           // glyph index in that face
};

struct AtlasPage {
    static constexpr int kSize = 512;
    Vector<byte> pixels = Vector<byte>(size_t(kSize) * kSize * 4, 0);
    int shelf_x = 1, shelf_y = 1, shelf_height = 0;
    TextureHandle texture = 0;
    bool dirty = true;
};

class FontInstance {
public:
    ~FontInstance();
    float Size() const { return size_; }
    float Ascent() const { return ascent_; }
    float Descent() const { return descent_; }
    float LineHeight() const { return line_height_; }
    float UnderlinePosition() const { return underline_position_; }  // below the baseline, positive down
    float UnderlineThickness() const { return underline_thickness_; }
    const Glyph& GetGlyph(char32_t cp);
    float Kerning(const Glyph& a, const Glyph& b);
    float MeasureString(const String& s, float letter_spacing = 0);
    // Texture of an atlas page, generated or regenerated when glyphs were added.
    TextureHandle PageTexture(int page, RenderInterface* ri);
    void ReleaseTextures(RenderInterface* ri);
    size_t PageCount() const { return pages_.size(); }

private:
    friend class FontEngine;
    // Drops the glyphs and atlas pages (they are made again on next use).
    void ReleasePages(RenderInterface* ri);
    uint64_t last_used_ = 0;  // FontEngine frame
    bool Place(Glyph& g, const unsigned char* bitmap, int pitch, int w, int h, bool colour_mode);
    void MissingGlyphBox(Glyph& g);
    float size_ = 0, ascent_ = 0, descent_ = 0, line_height_ = 0, underline_position_ = 0, underline_thickness_ = 1;
    Vector<void*> faces_;  // FT_Face per face index: primary first, then fallbacks
    Vector<int> face_ids_;
    Vector<std::shared_ptr<String>> face_data_;  // the files the FT_Faces read from
    Vector<float> scales_;  // per face: bitmap-only faces (colour emoji) draw their nearest strike scaled
    std::unordered_map<char32_t, Glyph> glyphs_;
    Vector<AtlasPage> pages_;
    std::unordered_map<uint64_t, float> kerning_;
};

class FontEngine {
public:
    static FontEngine& Get();
    bool Initialise();
    void Shutdown(RenderInterface* ri);
    // Returns the new face's id, -1 when the data is no usable face. from_sheet: named by an
    // @font-face rule (such faces live while a FontFaceHold on them does).
    int AddFace(String data, const String& family, bool fallback, int weight, const String& source, bool from_sheet = false);
    size_t SheetFaceCount() const;
    // family_list is comma-separated, lower case; empty picks the first face loaded.
    FontInstance* GetInstance(const String& family_list, int weight, bool italic, float size);
    void ReleaseTextures(RenderInterface* ri);
    // Bumped whenever a glyph texture handle changes; cached text geometry compares it.
    uint64_t Version() const { return version_; }
    void BumpVersion() { ++version_; }
    bool HasFaces() const { return !faces_.empty(); }
    size_t FaceCount() const { return faces_.size(); }
    // The face of this source loaded under this family (empty: its own) by a style sheet, or -1.
    int FindSheetFace(const String& source, const String& family) const;
    // Sheet faces without holds: whether there are any, the instances made of them (which the
    // elements must stop using first), and their release; `released` hears each face's id.
    bool HasUnheldFaces() const { return unheld_ > 0; }
    Vector<const FontInstance*> UnheldInstances() const;
    void ReleaseUnheldFaces(RenderInterface* ri, const std::function<void(int face)>& released);
    // Frames: an instance drawn or measured is in use; the glyphs of sizes unused for a while, or
    // unused in this frame when the atlases are full, are released.
    void Touch(FontInstance* f) {
        if (f) f->last_used_ = frame_;
    }
    void EndFrame(RenderInterface* ri);
    bool EvictUnused(const FontInstance* keep, uint64_t idle_frames, RenderInterface* ri);
    void LogMissingGlyph(char32_t cp);

private:
    struct Face {
        std::shared_ptr<String> data;
        String family;  // lower case
        bool italic = false;
        int weight = 400;
        bool fallback = false;
        String source;
        String requested_family;  // as asked for when loaded
        bool from_sheet = false;
        int holds = 0;
    };
    friend class FontFaceHold;
    void Hold(int face);
    void Drop(int face);
    void* library_ = nullptr;
    std::map<int, Face> faces_;  // by id, in load order
    int next_face_id_ = 0;
    int unheld_ = 0;  // sheet faces whose last hold went
    std::map<std::tuple<int, int>, UniquePtr<FontInstance>> instances_;  // (face id, pixel size)
    uint64_t version_ = 1;
    bool warned_no_face_ = false;
    size_t atlas_pages_ = 0;  // of every instance; bounded by kMaxAtlasPages
    uint64_t frame_ = 1;
    std::set<char32_t> missing_logged_;
    bool warned_atlas_full_ = false;
    friend class FontInstance;
};

}  // namespace Detail
}  // namespace Rml
