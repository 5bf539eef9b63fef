// Bounds that keep hostile documents cheap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Rml {
namespace Detail {

constexpr int kMaxDepth = 128;                       // element nesting
constexpr size_t kMaxDocumentBytes = 16u << 20;      // RML text
constexpr size_t kMaxStyleSheetBytes = 4u << 20;     // RCSS text
constexpr int kMaxElementsPerDocument = 50000;      // elements and text nodes
constexpr int kMaxParsedNodes = 2 * kMaxElementsPerDocument;       // nodes read from one markup text
constexpr int kMaxParsedAttributes = 4 * kMaxElementsPerDocument;  // attributes read from one markup text
constexpr int kMaxSelectorParts = 32;
constexpr uint64_t kFontIdleFrames = 600;            // frames a font size may go undrawn before its glyphs are released
constexpr size_t kMaxTextQuads = 65536;              // glyph quads one text node draws, the copies of its font effects included
constexpr size_t kMaxAtlasPages = 32;               // glyph atlas pages of 512 x 512 (1 MiB each)
constexpr float kMaxNumber = 1e9f;                  // magnitude of any number read from style or markup
constexpr int64_t kMaxStyleWorkPerUpdate = 300000;   // selector test steps one update spends restyling (and one element at most); the rest waits for the next
constexpr size_t kMaxRules = 8000;                   // rules of a document's combined sheets
constexpr int kMaxImportDepth = 8;                   // nested @import levels of one sheet
constexpr int kMaxTemplateDepth = 8;                 // <template src> inside templates
constexpr int kMaxTemplateNodes = kMaxElementsPerDocument;  // nodes copied from templates into one document
constexpr int kMaxTemplatesPerDocument = 32;         // template files one document links
constexpr int kMaxImportsPerSheet = 64;              // @import rules read for one sheet, nested ones included
constexpr int kMaxSheetFontFaces = 32;               // faces loaded by @font-face rules, all sheets together (without a FontFaceBudget)
constexpr size_t kMaxFontFileBytes = 64u << 20;      // a font file named by a sheet
constexpr size_t kMaxTextFieldBytes = 32u << 10;     // a text field's value (a longer paste or value is cut)
constexpr size_t kMaxUndoBytes = 256u << 10;         // a text field's undo history; the oldest steps go first

}  // namespace Detail
}  // namespace Rml
