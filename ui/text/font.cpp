/*
 * Turns font files into glyph bitmaps packed in texture atlases, and answers measuring questions
 * about text. The engine keeps the loaded faces as raw file data; asking it for a family, weight,
 * style and size picks the closest face and builds, or finds again, an instance with its own
 * FreeType handles. An instance rasterises a character on first request, falls back to other faces
 * or a drawn box, copies the pixels into an atlas page and uploads that page when its texture is
 * asked for. The engine's version counter goes up when textures or pages that cached text geometry
 * may refer to are released or about to be replaced. Faces from style sheets are counted by holds
 * and go away, with the instances using them, once nobody holds them.
 */
#include "ui/text/font.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cstring>

namespace Rml {
namespace Detail {

namespace {
// FreeType handles are stored as void* and cast back through these two helpers.
FT_Library Lib(void* p) { return static_cast<FT_Library>(p); }
FT_Face AsFace(void* p) { return static_cast<FT_Face>(p); }
}  // namespace

FontEngine& FontEngine::Get() {
    static FontEngine engine;
    return engine;
}

// Calling it again is harmless. After a failure library_ stays null, so the next AddFace tries
// again.
bool FontEngine::Initialise() {
    if (library_) return true;
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib) != 0) return false;
    library_ = lib;
    return true;
}

// The order matters: textures go while the instances still know their handles, then the instances
// close their FreeType faces, and only then is the library closed, since FT_Done_FreeType destroys
// any face still open. next_face_id_ is not reset, so an id from before a shutdown does not come
// to mean another face.
void FontEngine::Shutdown(RenderInterface* ri) {
    ReleaseTextures(ri);
    instances_.clear();
    atlas_pages_ = 0;
    warned_atlas_full_ = false;
    missing_logged_.clear();
    faces_.clear();
    unheld_ = 0;
    if (library_) FT_Done_FreeType(Lib(library_));
    library_ = nullptr;
    warned_no_face_ = false;
}

// Counts held and unheld sheet faces alike, unlike unheld_.
size_t FontEngine::SheetFaceCount() const {
    return size_t(std::count_if(faces_.begin(), faces_.end(), [](const auto& f) { return f.second.from_sheet; }));
}

// Opens the data once to check it and read its family and style, then keeps only the bytes.
// Returns the new face id, or -1 when FreeType cannot start, the data cannot be parsed or the face
// has nothing to draw from.
int FontEngine::AddFace(String data, const String& family, bool fallback, int weight, const String& source, bool from_sheet) {
    if (!library_ && !Initialise()) return -1;
    // FT_New_Memory_Face does not copy the buffer, so the bytes must outlive every FreeType face
    // opened on them. Sharing them lets instances keep them alive on their own.
    auto shared = std::make_shared<String>(std::move(data));
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(Lib(library_), reinterpret_cast<const FT_Byte*>(shared->data()), FT_Long(shared->size()), 0,
                           &face) != 0) {
        Log::Message(Log::LT_ERROR, "Font file '%s' could not be read as a font face.", source.c_str());
        return -1;
    }
    // Bitmap-only faces (colour emoji) are drawn from their strikes, scaled.
    if (!FT_IS_SCALABLE(face) && !(FT_HAS_FIXED_SIZES(face) && face->num_fixed_sizes > 0)) {
        FT_Done_Face(face);
        Log::Message(Log::LT_ERROR, "Font face '%s' has neither outlines nor bitmap sizes; not loaded.", source.c_str());
        return -1;
    }
    Face f;
    f.data = shared;
    f.family = ToLower(family.empty() ? String(face->family_name ? face->family_name : "") : family);
    f.italic = (face->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
    // Weight is settled in three steps, the later one winning: the bold flag gives 700 or 400, a
    // plausible OS/2 weight class replaces that, and a positive weight argument overrides both. A
    // bold face with class 600 ends at 600, or at 500 if the caller passed 500.
    f.weight = (face->style_flags & FT_STYLE_FLAG_BOLD) ? 700 : 400;
    if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2)); os2 && os2->usWeightClass >= 100 &&
                                                                                   os2->usWeightClass <= 1000)
        f.weight = os2->usWeightClass;
    if (weight > 0) f.weight = weight;
    f.fallback = fallback;
    f.source = source;
    // Kept apart from family, which may come from the font itself: FindSheetFace compares what the
    // caller asked for, even when that was empty.
    f.requested_family = ToLower(family);
    f.from_sheet = from_sheet;
    // This handle served only for inspection. GetInstance opens a separate one for each size,
    // because the pixel size is a state of the FreeType face.
    FT_Done_Face(face);
    const int id = next_face_id_++;
    // A sheet face is unheld until its sheet takes its hold.
    if (from_sheet) ++unheld_;
    faces_.emplace(id, std::move(f));
    return id;
}

// Finds a sheet face already loaded from the same source under the same requested family, ignoring
// the case of the family. Returns -1 if there is none.
int FontEngine::FindSheetFace(const String& source, const String& family) const {
    const String lower = ToLower(family);
    for (const auto& [id, f] : faces_)
        if (f.from_sheet && f.source == source && f.requested_family == lower) return id;
    return -1;
}

FontFaceHold::FontFaceHold(int face) : face_(face) { FontEngine::Get().Hold(face); }
FontFaceHold::~FontFaceHold() { FontEngine::Get().Drop(face_); }

// unheld_ is the number of sheet faces whose holds is 0, so it changes only on the step from 0 to
// 1 here and from 1 to 0 in Drop. Unknown ids and faces not from a sheet are ignored.
void FontEngine::Hold(int face) {
    auto it = faces_.find(face);
    if (it == faces_.end() || !it->second.from_sheet) return;
    if (it->second.holds++ == 0) --unheld_;
}

// A hold may outlive its face, for instance after Shutdown; the lookup then fails and nothing is
// counted.
void FontEngine::Drop(int face) {
    auto it = faces_.find(face);
    if (it == faces_.end() || !it->second.from_sheet || it->second.holds == 0) return;
    if (--it->second.holds == 0) ++unheld_;
}

// An instance qualifies if even one of its faces is an unheld sheet face, fallbacks included,
// since it has that face open. The break keeps it from being listed twice.
Vector<const FontInstance*> FontEngine::UnheldInstances() const {
    Vector<const FontInstance*> out;
    if (unheld_ == 0) return out;
    for (const auto& [key, inst] : instances_)
        for (int id : inst->face_ids_) {
            auto f = faces_.find(id);
            if (f != faces_.end() && f->second.from_sheet && f->second.holds == 0) {
                out.push_back(inst.get());
                break;
            }
        }
    return out;
}

// Instances go before faces, because UnheldInstances needs the face entries to tell which are
// affected. The callback runs last, when the maps and counters are consistent again, with the ids
// of the erased faces.
void FontEngine::ReleaseUnheldFaces(RenderInterface* ri, const std::function<void(int face)>& released) {
    if (unheld_ == 0) return;
    const Vector<const FontInstance*> doomed = UnheldInstances();
    for (auto it = instances_.begin(); it != instances_.end();) {
        if (std::find(doomed.begin(), doomed.end(), it->second.get()) == doomed.end()) {
            ++it;
            continue;
        }
        // The instance's destructor closes only the FreeType faces, so textures and the shared
        // page count must be given back before the erase.
        it->second->ReleasePages(ri);
        it = instances_.erase(it);
    }
    Vector<int> gone;
    for (auto it = faces_.begin(); it != faces_.end();) {
        if (it->second.from_sheet && it->second.holds == 0) {
            gone.push_back(it->first);
            it = faces_.erase(it);
        } else {
            ++it;
        }
    }
    unheld_ = 0;
    BumpVersion();  // cached text geometry may point at the released pages
    warned_atlas_full_ = false;
    if (released)
        for (int id : gone) released(id);
}

// Returns the instance for the best matching face at the rounded size, creating it on first use.
// The result is null if no face is loaded or none could be opened. The engine owns it, and
// ReleaseUnheldFaces or Shutdown may destroy it.
FontInstance* FontEngine::GetInstance(const String& family_list, int weight, bool italic, float size) {
    if (faces_.empty()) {
        if (!warned_no_face_) Log::Message(Log::LT_WARNING, "No font face is loaded; text is not drawn.");
        warned_no_face_ = true;
        return nullptr;
    }
    // Pick the family: the first listed one that is loaded, else the first face loaded.
    String family;
    // Walks the comma-separated list: for "arial, noto" the pieces start at 0 and 6, and i = 12
    // ends the loop. Names are compared as given with the lowercased f.family, so the list is
    // expected in lowercase.
    size_t i = 0;
    while (i <= family_list.size() && family.empty()) {
        size_t j = family_list.find(',', i);
        if (j == String::npos) j = family_list.size();
        const String name = Trim(family_list.substr(i, j - i));
        for (const auto& [id, f] : faces_)
            if (!name.empty() && f.family == name) { family = name; break; }
        i = j + 1;
    }
    // A fallback face supplies the default family only if no other kind is loaded.
    if (family.empty()) {
        for (const auto& [id, f] : faces_)
            if (!f.fallback) { family = f.family; break; }
        if (family.empty()) family = faces_.begin()->second.family;
    }
    int best = -1;
    // The lowest score wins, and a wrong slant costs more than any ordinary weight difference. For
    // italic 400, an italic 700 face scores 300 and an upright 400 face 10000. On a tie the face
    // met first stays.
    int best_score = 1 << 30;
    for (const auto& [id, f] : faces_) {
        if (f.family != family) continue;
        const int score = (f.italic != italic ? 10000 : 0) + std::abs(f.weight - weight);
        if (score < best_score) { best_score = score; best = id; }
    }
    if (best < 0) return nullptr;
    // Sizes share an instance per whole pixel: 15.6 and 16.4 both use 16. The clamp bounds the
    // glyph bitmaps as well.
    const int px = std::clamp(int(std::lround(size)), 1, 512);
    auto key = std::make_tuple(best, px);
    auto it = instances_.find(key);
    if (it != instances_.end()) return it->second.get();

    auto inst = std::make_unique<FontInstance>();
    inst->size_ = float(px);
    // The chosen face comes first and supplies the line metrics; GetGlyph searches the fallbacks
    // after it in this order.
    Vector<int> ids{best};
    for (const auto& [id, f] : faces_)
        if (f.fallback && id != best) ids.push_back(id);
    for (int id : ids) {
        FT_Face face = nullptr;
        const Face& f = faces_.at(id);
        if (FT_New_Memory_Face(Lib(library_), reinterpret_cast<const FT_Byte*>(f.data->data()), FT_Long(f.data->size()),
                               0, &face) != 0)
            continue;
        float scale = 1;
        if (FT_IS_SCALABLE(face)) {
            FT_Set_Pixel_Sizes(face, 0, FT_UInt(px));
        } else {
            // The smallest strike at least as large as the size, else the largest.
            int best_strike = 0;
            for (int k = 0; k < face->num_fixed_sizes; ++k) {
                const int h = face->available_sizes[k].height, bh = face->available_sizes[best_strike].height;
                // With px = 20 and strikes 16, 32 and 64, the search moves from 16 to 32 and stays
                // there, giving a scale of 20/32 = 0.625. If all strikes are below px, the second
                // half of the test climbs to the largest.
                if ((h >= px && (bh < px || h < bh)) || (bh < px && h > bh)) best_strike = k;
            }
            if (FT_Select_Size(face, best_strike) != 0) {
                FT_Done_Face(face);
                continue;
            }
            const int strike = std::max(1, int(face->available_sizes[best_strike].height));
            scale = float(px) / float(strike);
        }
        // The four vectors run in parallel: a slot number, stored as Glyph::face, indexes all of
        // them. A face that fails to open is skipped in all four.
        inst->faces_.push_back(face);
        inst->face_ids_.push_back(id);
        inst->face_data_.push_back(f.data);
        inst->scales_.push_back(scale);
    }
    if (inst->faces_.empty()) return nullptr;
    FT_Face primary = AsFace(inst->faces_[0]);
    const float primary_scale = inst->scales_[0];
    // FreeType gives these metrics in 1/64 pixel, with the descender negative below the baseline;
    // descent_ is stored positive.
    inst->ascent_ = float(primary->size->metrics.ascender) / 64.f * primary_scale;
    inst->descent_ = -float(primary->size->metrics.descender) / 64.f * primary_scale;
    inst->line_height_ = float(primary->size->metrics.height) / 64.f * primary_scale;
    // y_scale is a 16.16 factor from font units to 1/64 pixel, hence both divisions. For 2048
    // units per em at 16 pixels it is 32768, and scale becomes 16/2048 = 0.0078125. The underline
    // position is negated so that positive means below the baseline.
    const float scale = float(primary->size->metrics.y_scale) / 65536.f / 64.f;
    inst->underline_position_ = -float(primary->underline_position) * scale;
    inst->underline_thickness_ = std::max(1.f, float(primary->underline_thickness) * scale);
    FontInstance* raw = inst.get();
    instances_.emplace(key, std::move(inst));
    return raw;
}

// Atlas pixels stay in memory, so PageTexture can upload them again. The version changes because
// cached geometry may still carry the old handles.
void FontEngine::ReleaseTextures(RenderInterface* ri) {
    for (auto& [k, inst] : instances_) inst->ReleaseTextures(ri);
    ++version_;
}

// Runs before the members are destroyed, so face_data_ still holds the bytes while FreeType closes
// the faces.
FontInstance::~FontInstance() {
    for (void* f : faces_) FT_Done_Face(AsFace(f));
}

// Looks the character up in the cache, otherwise rasterises it and caches the result, including
// empty or failed ones. The reference points into glyphs_ and ends when ReleasePages clears it.
const Glyph& FontInstance::GetGlyph(char32_t cp) {
    // Needed on cache hits too: EvictUnused goes by last use, and text drawn wholly from the cache
    // must still count as used.
    FontEngine::Get().Touch(this);
    auto it = glyphs_.find(cp);
    if (it != glyphs_.end()) return it->second;
    Glyph g;
    size_t face_slot = 0;
    FT_UInt index = 0;
    for (size_t k = 0; k < faces_.size(); ++k) {
        // Index 0 means the face lacks the character; the first face with a nonzero index wins.
        index = FT_Get_Char_Index(AsFace(faces_[k]), cp);
        if (index) { face_slot = k; break; }
    }
    if (!index && !faces_.empty()) {
        // No face has it: control and invisible formatting characters take no room, anything
        // else is drawn as a box so that text never disappears silently.
        if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0xfe00 && cp <= 0xfe0f) ||
            cp == 0xfeff)
            return glyphs_.emplace(cp, g).first->second;
        FontEngine::Get().LogMissingGlyph(cp);
        MissingGlyphBox(g);
        return glyphs_.emplace(cp, g).first->second;
    }
    FT_Face face = AsFace(faces_[face_slot]);
    g.face = int(face_slot);
    g.index = index;
    if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT | FT_LOAD_COLOR) == 0 &&
        FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) == 0) {
        const FT_GlyphSlot slot = face->glyph;
        const float scale = scales_[face_slot];
        g.advance = float(slot->advance.x) / 64.f * scale;
        g.left = int(std::lround(float(slot->bitmap_left) * scale));
        g.top = int(std::lround(float(slot->bitmap_top) * scale));
        const FT_Bitmap& bm = slot->bitmap;
        // A space has an advance but no bitmap, so it takes no atlas room.
        if (bm.width > 0 && bm.rows > 0 &&
            (bm.pixel_mode == FT_PIXEL_MODE_GRAY || bm.pixel_mode == FT_PIXEL_MODE_BGRA || bm.pixel_mode == FT_PIXEL_MODE_MONO)) {
            Vector<unsigned char> grey;
            const unsigned char* src = bm.buffer;
            int pitch = bm.pitch;
            if (bm.pixel_mode == FT_PIXEL_MODE_MONO) {
                grey.resize(size_t(bm.width) * bm.rows);
                // Unpacks one bit per pixel, highest bit first, to 0 or 255. Pixel x = 10 is in
                // byte 1 under mask 0x80 >> 2 = 0x20. The result has no row padding, so pitch
                // becomes the width.
                for (unsigned y = 0; y < bm.rows; ++y)
                    for (unsigned x = 0; x < bm.width; ++x)
                        grey[y * bm.width + x] = (bm.buffer[long(y) * bm.pitch + x / 8] & (0x80 >> (x % 8))) ? 255 : 0;
                src = grey.data();
                pitch = int(bm.width);
            }
            const bool bgra = bm.pixel_mode == FT_PIXEL_MODE_BGRA;
            if (scale != 1) {
                // A strike drawn at another size: each target pixel averages the source pixels it covers.
                const int channels = bgra ? 4 : 1;
                const int sw = int(bm.width), sh = int(bm.rows);
                const int tw = std::max(1, int(std::lround(float(sw) * scale))), th = std::max(1, int(std::lround(float(sh) * scale)));
                Vector<unsigned char> scaled(size_t(tw) * size_t(th) * size_t(channels));
                for (int y = 0; y < th; ++y)
                    for (int x = 0; x < tw; ++x) {
                        // Five source columns shrunk to two are split into 0-1 and 2-4. The max
                        // keeps at least one source pixel when enlarging, which also keeps the
                        // divisor below from being zero.
                        const int x0 = x * sw / tw, x1 = std::max(x0 + 1, (x + 1) * sw / tw);
                        const int y0 = y * sh / th, y1 = std::max(y0 + 1, (y + 1) * sh / th);
                        for (int c = 0; c < channels; ++c) {
                            unsigned sum = 0;
                            for (int yy = y0; yy < y1; ++yy)
                                for (int xx = x0; xx < x1; ++xx) sum += src[long(yy) * pitch + long(xx) * channels + c];
                            scaled[(size_t(y) * size_t(tw) + size_t(x)) * size_t(channels) + size_t(c)] =
                                static_cast<unsigned char>(sum / unsigned((x1 - x0) * (y1 - y0)));
                        }
                    }
                Place(g, scaled.data(), tw * channels, tw, th, bgra);
            } else {
                Place(g, src, pitch, int(bm.width), int(bm.rows), bgra);
            }
        }
    }
    return glyphs_.emplace(cp, g).first->second;
}

// Draws a hollow rectangle standing on the baseline, as top equals its height. With size 16 and
// ascent 15 it is 8 by 12 with a 1 pixel stroke and gap, and advances 10.
void FontInstance::MissingGlyphBox(Glyph& g) {
    const int w = std::max(3, int(std::lround(size_ * 0.5f)));
    const int h = std::max(4, int(std::lround(ascent_ * 0.8f)));
    const int stroke = std::max(1, int(std::lround(size_ / 16.f)));
    Vector<unsigned char> bitmap(size_t(w) * size_t(h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (x < stroke || y < stroke || x >= w - stroke || y >= h - stroke) bitmap[size_t(y) * size_t(w) + size_t(x)] = 255;
    const int gap = std::max(1, int(std::lround(size_ * 0.08f)));
    g.advance = float(w + 2 * gap);
    g.left = gap;
    g.top = h;
    Place(g, bitmap.data(), w, w, h, false);
}

// The size test comes before the insert, so the set itself stops growing at 64 entries.
void FontEngine::LogMissingGlyph(char32_t cp) {
    // Once per character, and only for the first few: a document full of one script would
    // otherwise fill the log.
    if (missing_logged_.size() >= 64 || !missing_logged_.insert(cp).second) return;
    Log::Message(Log::LT_WARNING, "No loaded font face has a glyph for U+%04X; it is drawn as a box.", unsigned(cp));
}

// Packs the bitmap into shelves, left to right and then downwards, on the last page only. It
// returns false, leaving g without atlas data, if the bitmap exceeds a page or no page can be had.
bool FontInstance::Place(Glyph& g, const unsigned char* bitmap, int pitch, int w, int h, bool colour_mode) {
    const int size = AtlasPage::kSize;
    if (w + 2 > size || h + 2 > size) return false;
    // Many large glyphs would otherwise fill memory and the GPU with atlas pages.
    auto new_page = [&] {
        FontEngine& engine = FontEngine::Get();
        // Full: make room from the sizes not drawn in this frame.
        if (engine.atlas_pages_ >= kMaxAtlasPages) engine.EvictUnused(this, 1, Renderer());
        if (engine.atlas_pages_ >= kMaxAtlasPages) {
            if (!engine.warned_atlas_full_)
                Log::Message(Log::LT_WARNING, "Glyph atlases are full (%zu pages); further glyphs are not drawn.", kMaxAtlasPages);
            engine.warned_atlas_full_ = true;
            return false;
        }
        ++engine.atlas_pages_;
        pages_.emplace_back();
        return true;
    };
    if (pages_.empty() && !new_page()) return false;
    AtlasPage* page = &pages_.back();
    // Each glyph leaves one pixel free after it: a 10 pixel wide one at x = 1 puts the next at 12.
    // A new shelf starts below the tallest glyph of the old one.
    if (page->shelf_x + w + 1 > size) {
        page->shelf_x = 1;
        page->shelf_y += page->shelf_height + 1;
        page->shelf_height = 0;
    }
    if (page->shelf_y + h + 1 > size) {
        if (!new_page()) return false;
        page = &pages_.back();
    }
    g.page = int(pages_.size() - 1);
    g.atlas_x = page->shelf_x;
    g.atlas_y = page->shelf_y;
    g.width = w;
    g.height = h;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            byte* dst = &page->pixels[(size_t(g.atlas_y + y) * size + size_t(g.atlas_x + x)) * 4];
            if (colour_mode) {
                const unsigned char* s = bitmap + long(y) * pitch + x * 4;  // BGRA premultiplied
                dst[0] = s[2]; dst[1] = s[1]; dst[2] = s[0]; dst[3] = s[3];
            } else {
                const byte a = bitmap[long(y) * pitch + x];
                dst[0] = dst[1] = dst[2] = dst[3] = a;  // white, premultiplied
            }
        }
    }
    page->shelf_x += w + 1;
    page->shelf_height = std::max(page->shelf_height, h);
    // A page already uploaded will get a new texture handle from PageTexture, so geometry cached
    // with the present one has to be rebuilt.
    if (page->texture) FontEngine::Get().BumpVersion();
    page->dirty = true;
    return true;
}

// Glyph indices mean something only within one face, so pairs from different faces get no kerning.
// Zero results are cached as well.
float FontInstance::Kerning(const Glyph& a, const Glyph& b) {
    if (a.face != b.face || !a.index || !b.index) return 0;
    FT_Face face = AsFace(faces_[size_t(a.face)]);
    if (!FT_HAS_KERNING(face)) return 0;
    // Each index gets 24 bits below the face slot, so distinct pairs keep distinct keys while
    // indices stay under 2^24.
    const uint64_t key = (uint64_t(a.face) << 48) ^ (uint64_t(a.index) << 24) ^ b.index;
    auto it = kerning_.find(key);
    if (it != kerning_.end()) return it->second;
    FT_Vector k{0, 0};
    FT_Get_Kerning(face, a.index, b.index, FT_KERNING_DEFAULT, &k);
    const float v = float(k.x) / 64.f;
    kerning_.emplace(key, v);
    return v;
}

// For "AV" the width is both advances, the kerning between them and twice letter_spacing; an empty
// string gives 0.
float FontInstance::MeasureString(const String& s, float letter_spacing) {
    float w = 0;
    const Glyph* prev = nullptr;
    size_t i = 0;
    char32_t cp;
    while (NextCodepoint(s, i, cp)) {
        const Glyph& g = GetGlyph(cp);
        if (prev) w += Kerning(*prev, g);
        w += g.advance + letter_spacing;  // the spacing follows every letter, the last one too
        // prev points into glyphs_ while the next GetGlyph may insert there, so the container must
        // keep references valid across insertions.
        prev = &g;
    }
    return w;
}

// Uploads the whole page, and only when it changed or has no texture, so glyphs added between two
// calls cost one upload. The handle holds until the page changes or its textures are released.
// Returns 0 for a bad page number or a null ri.
TextureHandle FontInstance::PageTexture(int page, RenderInterface* ri) {
    if (page < 0 || size_t(page) >= pages_.size() || !ri) return 0;
    AtlasPage& p = pages_[size_t(page)];
    if (p.dirty || !p.texture) {
        if (p.texture) ri->ReleaseTexture(p.texture);
        p.texture = ri->GenerateTexture(Span<const byte>(p.pixels.data(), p.pixels.size()),
                                        Vector2i(AtlasPage::kSize, AtlasPage::kSize));
        p.dirty = false;
    }
    return p.texture;
}

// Glyphs go together with the pages, since they store page numbers and atlas positions; they are
// rasterised again on demand. The FreeType faces stay open. Callers bump the version themselves.
void FontInstance::ReleasePages(RenderInterface* ri) {
    ReleaseTextures(ri);
    FontEngine& engine = FontEngine::Get();
    // The count is unsigned; the min stops it from wrapping below zero.
    engine.atlas_pages_ -= std::min(engine.atlas_pages_, pages_.size());
    pages_.clear();
    glyphs_.clear();
}

// Advances the frame clock that eviction measures against, and sweeps idle instances every 60
// frames.
void FontEngine::EndFrame(RenderInterface* ri) {
    ++frame_;
    if (frame_ % 60 == 0) EvictUnused(nullptr, kFontIdleFrames, ri);
}

bool FontEngine::EvictUnused(const FontInstance* keep, uint64_t idle_frames, RenderInterface* ri) {
    bool any = false;
    for (auto& [key, inst] : instances_) {
        // With idle_frames = 1, an instance whose last_used_ is 10 is kept while frame_ is 10 and
        // loses its pages at 11. Instances without pages are passed over, so the return value and
        // version change mean that something was really released.
        if (inst.get() == keep || inst->pages_.empty() || inst->last_used_ + idle_frames > frame_) continue;
        inst->ReleasePages(ri);
        any = true;
    }
    if (any) {
        BumpVersion();  // cached text geometry points at the released pages
        warned_atlas_full_ = false;
    }
    return any;
}

void FontInstance::ReleaseTextures(RenderInterface* ri) {
    for (AtlasPage& p : pages_) {
        if (p.texture && ri) ri->ReleaseTexture(p.texture);
        p.texture = 0;
        // Marks the page for a fresh upload from its pixels, which are kept.
        p.dirty = true;
    }
}

}  // namespace Detail
}  // namespace Rml
