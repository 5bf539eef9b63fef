// Layout results kept per element: box model, text and inline fragments, layout inputs.
#pragma once

#include "ui/types.hpp"

namespace Rml {
namespace Detail {

struct BoxModel {
    float margin[4] = {0, 0, 0, 0};   // top, right, bottom, left
    float border[4] = {0, 0, 0, 0};
    float padding[4] = {0, 0, 0, 0};
    Vector2f content;
    float BorderWidth() const { return content.x + padding[1] + padding[3] + border[1] + border[3]; }
    float BorderHeight() const { return content.y + padding[0] + padding[2] + border[0] + border[2]; }
    float MarginWidth() const { return BorderWidth() + margin[1] + margin[3]; }
    float MarginHeight() const { return BorderHeight() + margin[0] + margin[2]; }
};

// Adjoining vertical margins collapsed together: the largest positive one plus the most negative one.
struct CollapsedMargin {
    float pos = 0, neg = 0;
    void Add(float m) { pos = m > pos ? m : pos; neg = m < neg ? m : neg; }
    void Add(const CollapsedMargin& o) { Add(o.pos); Add(o.neg); }
    float Value() const { return pos + neg; }
    bool operator==(const CollapsedMargin& o) const { return pos == o.pos && neg == o.neg; }
};

// One line piece of a text node, relative to the text node's origin.
struct TextFragment {
    String text;
    Vector2f position;  // top-left of the line box part this text sits in; baseline below
    float width = 0;
    float baseline = 0;  // from position.y
};

// A rectangle of an inline element on one line, relative to the element's origin.
struct InlineFragment {
    Vector2f position;  // border box top-left
    Vector2f size;
};

struct LayoutInput {
    float available_width = -1;   // width the margin box may take
    float cb_width = -1, cb_height = -1;  // containing block (-1 height: indefinite)
    float forced_width = -1, forced_height = -1;  // content box, set by flex and absolute placement
    bool shrink = false;          // shrink-to-fit width (inline-block, absolute, flex measuring)
    bool operator==(const LayoutInput& o) const {
        return available_width == o.available_width && cb_width == o.cb_width && cb_height == o.cb_height &&
               forced_width == o.forced_width && forced_height == o.forced_height && shrink == o.shrink;
    }
};

// A word of a text node with its measured width, prepared for line breaking.
struct TextRun {
    String text;          // the word without its trailing space
    float width = 0;
    float space = 0;      // width of the trailing space, 0 when none
    bool forced_break = false;  // a line break follows
    bool leading_space = false; // collapsible space before the word
};

}  // namespace Detail
}  // namespace Rml
