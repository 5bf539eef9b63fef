// The layout engine shared by block, inline, flex and out-of-flow layout.
// Every element's border-box origin is stored relative to its parent's origin, so a subtree
// whose inputs did not change keeps its layout and is only moved.
#pragma once

#include <algorithm>
#include <limits>
#include <memory>

#include "ui/layout/layout.hpp"
#include "ui/text/font.hpp"

namespace Rml {
namespace Detail {

constexpr float kInf = std::numeric_limits<float>::infinity();

inline bool IsOutOfFlow(const ComputedStyle& s) { return s.position == Position::Absolute || s.position == Position::Fixed; }
// Table parts outside a table lay out as blocks.
inline bool IsBlockLevel(const ComputedStyle& s) {
    return s.display == Display::Block || s.display == Display::Flex || s.display == Display::Table ||
           s.display == Display::TableRow || s.display == Display::TableRowGroup || s.display == Display::TableCell;
}
// Table columns have no box of their own: only their widths count.
inline bool IsTableColumn(const ComputedStyle& s) { return s.display == Display::TableColumn || s.display == Display::TableColumnGroup; }
inline bool IsFlex(const ComputedStyle& s) { return s.display == Display::Flex || s.display == Display::InlineFlex; }
inline bool CollapsesSpaces(WhiteSpace w) { return w == WhiteSpace::Normal || w == WhiteSpace::Nowrap || w == WhiteSpace::PreLine; }
inline bool Wraps(WhiteSpace w) { return w == WhiteSpace::Normal || w == WhiteSpace::PreWrap || w == WhiteSpace::PreLine; }
inline bool KeepsNewlines(WhiteSpace w) { return w == WhiteSpace::Pre || w == WhiteSpace::PreWrap || w == WhiteSpace::PreLine; }
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A floated box of a block flow (margin box, in the container's coordinates). A flow's floats
// are kept in placement order, so their tops never fall; `reach` is the lowest bottom of this
// float and those before it, so a search skips the floats that end above a line.
struct FloatBox {
    float x0, x1, top, bottom;
    bool left;
    float reach = 0;
};
// The first of the floats that may still reach below y.
inline Vector<FloatBox>::const_iterator FirstFloatBelow(const Vector<FloatBox>& floats, float y) {
    return std::partition_point(floats.begin(), floats.end(), [y](const FloatBox& f) { return f.reach <= y; });
}
// How far the floats on one side reach into [x0, x0 + width) between y0 and y1.
float FloatInset(const Vector<FloatBox>& floats, float y0, float y1, bool left, float x0, float width);

struct Metrics {
    float ascent, descent, line_height;
};

struct Edges {
    float margin[4], border[4], padding[4];
    float H() const { return margin[1] + margin[3] + border[1] + border[3] + padding[1] + padding[3]; }
    float V() const { return margin[0] + margin[2] + border[0] + border[2] + padding[0] + padding[2]; }
    float InnerH() const { return border[1] + border[3] + padding[1] + padding[3]; }
    float InnerV() const { return border[0] + border[2] + padding[0] + padding[2]; }
};

// Text (text_runs.cpp).
FontInstance* FontOf(Element* e);
// Natural size of an <img> element: its width and height attributes, else the image's size.
bool ImageSize(Element* e, Vector2f& size);
Metrics LineMetrics(Element* e);
// Splits a text node into words with widths.
const Vector<TextRun>& PrepareRuns(Element* text);
bool IsCollapsibleWhitespace(Element* e);

// Boxes (engine.cpp).
Edges ResolveEdges(const ComputedStyle& cs, float cb_width);
float Clamp(float v, const Len& min, const Len& max, float base, float box_adjust);
void ZeroLayout(Element* e);

// Widens the summary of a sorted flow's ink by one child.
void AddToFlowInk(ElementState& st, Element* child);

// Out-of-flow elements (positioned.cpp).
Element* ContainingBlock(Element* e);
void CollectOutOfFlow(Element* e, Vector<Element*>& out);
// Absolute border-box origin computed from the stored offsets, for placing out-of-flow boxes
// before the whole tree's positions are updated.
Vector2f AbsoluteOf(Element* e);

class Engine;

// A run's last line: its index, width and room.
struct LastLine {
    size_t index = 0;
    float width = 0, room = 0;
};

// The last line of a run of inline content that grows item by item (floats are written between
// its items): each item is measured once, and lines are broken again only from the line the
// previous answer named, as the floats placed since then sit there or lower.
class LineProbe {
public:
    LineProbe(Element* container, float x0, float y0, float width);
    ~LineProbe();
    // `items`: the whole run so far, the items of earlier calls first.
    LastLine Extend(Engine& engine, const Vector<Element*>& items, const Vector<FloatBox>* floats);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class Engine {
public:
    Engine(Vector2f viewport, LayoutStats& stats) : viewport_(viewport), stats_(stats) {}

    void Layout(Element* e, const LayoutInput& in);
    float IntrinsicWidth(Element* e, bool max_content);  // content box
    float OuterIntrinsic(Element* e, bool max_content);  // margin box
    void PlaceOutOfFlow(Element* doc);
    static void ComputeScrollSize(Element* e);
    // After an incremental flow update that kept scroll_tail: from the last block and scroll_right.
    static void UpdateScrollSizeFromTail(Element* e);

private:
    // collapse_top / collapse_bottom: the element's top / bottom margin adjoins its children's.
    float LayoutFlow(Element* e, float content_x, float content_y, float width, float cb_height, bool collapse_top,
                     bool collapse_bottom);
    // floats: boxes of the container's floats that lines beside them make room for.
    float LayoutInlineRun(Element* container, const Vector<Element*>& items, float x0, float y0, float width,
                          const Vector<FloatBox>* floats = nullptr);
    float LayoutFlex(Element* e, float content_x, float content_y, float width, float height, float min_h, float max_h);
    float LayoutTable(Element* e, float content_x, float content_y, float width, float height);
    float PlaceSelectParts(Element* e, float content_x, float content_y, float width, float cb_height, float content_h);
    // Keeps scroll_tail and scroll_right of a simple flow for a child it laid out again or appended
    // (old_right: the child's right edge before, negative for an appended one).
    static void NoteScrollChild(Element* e, Element* child, float old_right);
    // Lays out only the dirty children of a simple block flow and moves their later siblings.
    bool UpdateFlow(Element* e, float cx, float cy, float width, float cb_height, float& content_h);
    // Lays out children appended to a simple flow after its last block.
    bool AppendToFlow(Element* e, Vector<Element*>& appended, float cx, float cy, float width, float cb_height);
    // The same for a simple flex column: its items keep their own size and follow each other.
    bool UpdateFlexColumn(Element* e, float cx, float width, float height, float min_h, float max_h, float& content_h);
    // A column flex item's size and place across: laid out at main size `main`.
    void PlaceColumnItem(Element* e, Element* item, float cx, float width, float height, float main);
    void InlineIntrinsic(Element* e, float& line_max, float& best_max, float& best_min);

    Vector2f viewport_;
    LayoutStats& stats_;
};

}  // namespace Detail
}  // namespace Rml
